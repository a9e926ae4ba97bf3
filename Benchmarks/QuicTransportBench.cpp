// The QUIC transport on loopback: one-way bulk transfer over one stream next to a plain TCP
// transfer of the same size in the same run, and the time a dial takes until the handshake is
// done. Goals: at least a third of TCP's rate, a handshake under 2 ms.

#include "LoopbackStreams.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace quictransport::bench {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

constexpr std::size_t transferBytes = 256 * 1024 * 1024;

void BM_QuicTransfer(benchmark::State& state) {
    StreamPair pair(loopbackOptions(1), loopbackOptions(2));
    runTask(openStream(pair, pair.host->localAddress()));
    for (auto _ : state) {
        const auto transfer = timedTransfer(pair, transferBytes);
        state.SetIterationTime(transfer.seconds);
        if (transfer.received != transferBytes) {
            state.SkipWithError("the transfer lost bytes");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transferBytes));
}
BENCHMARK(BM_QuicTransfer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_TcpTransfer(benchmark::State& state) {
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const std::vector<std::uint8_t> chunk(writeChunk, 0x5a);
    std::vector<std::uint8_t> buffer(readChunk);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < transferBytes; sent += writeChunk) {
                boost::asio::write(client, boost::asio::buffer(chunk));
            }
        });
        std::size_t received = 0;
        while (received < transferBytes) {
            received += server.read_some(boost::asio::buffer(buffer));
        }
        sender.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transferBytes));
}
BENCHMARK(BM_TcpTransfer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// From the call to connect until it completes: the dialler's handshake is done and the peer's
// key checked. The median over the iterations is reported as a counter.
void BM_QuicHandshake(benchmark::State& state) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    const auto address = host->localAddress();
    std::vector<double> samples;
    for (auto _ : state) {
        const auto elapsed = runTask([&]() -> awaitable<double> {
            const auto started = std::chrono::steady_clock::now();
            auto connection = co_await device->asyncConnect(address, "quorlin/1", use_awaitable);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            auto stream = co_await connection->asyncOpenStream(use_awaitable);
            // Taking it keeps the host's queue of ready connections empty.
            auto accepted = co_await host->asyncAccept(use_awaitable);
            benchmark::DoNotOptimize(accepted);
            co_return took.count();
        }());
        state.SetIterationTime(elapsed);
        samples.push_back(elapsed);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples.empty() ? 0.0 : samples[samples.size() / 2] * 1000.0;
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

} // namespace
} // namespace quictransport::bench
