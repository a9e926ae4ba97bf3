// One QUIC stream through a quorlin-relay on loopback next to the same transfer on the direct path,
// in the same run: what the relay's WebSocket hop costs a connection that cannot go direct.

#include "LoopbackStreams.hpp"
#include "QuorlinRelay/RelayServer.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace quictransport::bench {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

constexpr std::size_t transferBytes = 64 * 1024 * 1024;

// The relay on 127.0.0.1 with limits far above what one loopback stream moves.
class Relay {
public:
    Relay() {
        quorlin::relay::RelaySettings settings;
        settings.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
        settings.rateBytesPerSecond = 100'000'000'000;
        settings.burstBytes = 1'000'000'000;
        settings.sendQueue = 4096 * 1600; // bytes
        settings.queueBudget = 1ull << 32;
        settings.addressRateBytesPerSecond = settings.rateBytesPerSecond;
        settings.receiverRateBytesPerSecond = settings.rateBytesPerSecond;
        settings.log = [](std::string_view) {};
        server_.emplace(io_, std::move(settings));
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Relay() {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            server_->stop();
            done.set_value();
        });
        done.get_future().wait();
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }
    const quorlin::relay::RelayStatistics& statistics() const { return server_->statistics(); }

private:
    boost::asio::io_context io_;
    std::optional<quorlin::relay::RelayServer> server_;
    std::thread thread_;
};

EndpointOptions through(const Relay& relay, std::uint8_t seed) {
    auto options = loopbackOptions(seed);
    RelayMap map;
    map.insert({relay.url(), std::nullopt, std::nullopt});
    options.relay = RelayMode::custom(map);
    options.punchWindow = std::chrono::milliseconds(0); // the relayed case must stay relayed
    options.punchRetryInterval = std::chrono::hours(1);
    return options;
}

void transfer(benchmark::State& state, bool relayed) {
    Relay relay;
    StreamPair pair(through(relay, 1), through(relay, 2));
    runTask([&]() -> awaitable<void> {
        co_await pair.host->asyncWaitOnline(use_awaitable);
        co_await pair.device->asyncWaitOnline(use_awaitable);
        auto address = pair.host->localAddress();
        if (relayed) {
            address.directAddresses.clear();
        } else {
            address.relayUrl.reset();
        }
        co_await openStream(pair, std::move(address));
    }());
    if ((pair.dialled->paths().at(0).kind == PathKind::relay) != relayed) {
        state.SkipWithError("the connection is not on the path this case measures");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(timedTransfer(pair, transferBytes).seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transferBytes));
    // The path's smoothed round-trip time after the transfers, in microseconds.
    state.counters["rtt_us"] = static_cast<double>(pair.dialled->paths().at(0).roundTripTime.count());
    // Datagrams the relay forwarded and dropped (a full receiver queue, the rate limit).
    state.counters["forwarded"] = static_cast<double>(relay.statistics().forwarded.load());
    state.counters["dropped"] = static_cast<double>(relay.statistics().droppedQueueFull.load() +
                                                    relay.statistics().droppedRate.load());
}

void BM_DirectTransfer(benchmark::State& state) {
    transfer(state, false);
}
BENCHMARK(BM_DirectTransfer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_RelayedTransfer(benchmark::State& state) {
    transfer(state, true);
}
BENCHMARK(BM_RelayedTransfer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
} // namespace quictransport::bench
