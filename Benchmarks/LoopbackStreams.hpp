#pragma once

// What the transport benchmarks share: endpoints on 127.0.0.1, a task run to its end on a context
// of its own, a stream from one endpoint to the other, and one timed one-way transfer over it.

#include "QuicTransport/Endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quictransport::bench {

// What a session hands over per write, and the largest read the adapter asks for.
inline constexpr std::size_t writeChunk = 1024 * 1024;
inline constexpr std::size_t readChunk = 65'536;

// An endpoint on an ephemeral port of 127.0.0.1, its key made from `seed`, with no relay.
inline EndpointOptions loopbackOptions(std::uint8_t seed) {
    EndpointOptions options;
    options.secretKey.assign(32, seed);
    options.alpn = "quorlin/1";
    options.relay = RelayMode::disabled();
    options.bindAddresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    return options;
}

template <typename T> T runTask(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

// Two endpoints and one stream between them: the device dials and writes, the host reads.
struct StreamPair {
    StreamPair(const EndpointOptions& hostOptions, const EndpointOptions& deviceOptions)
        : host(Endpoint::bind(hostOptions)), device(Endpoint::bind(deviceOptions)) {}

    std::unique_ptr<Endpoint> host;
    std::unique_ptr<Endpoint> device;
    std::shared_ptr<Connection> dialled;
    std::shared_ptr<Stream> sender;
    std::shared_ptr<Stream> receiver;
};

// The device dials the host at `address` and opens the stream, which the host takes.
inline boost::asio::awaitable<void> openStream(StreamPair& pair, EndpointAddress address) {
    using boost::asio::use_awaitable;
    pair.dialled = co_await pair.device->asyncConnect(std::move(address), "quorlin/1", use_awaitable);
    pair.sender = co_await pair.dialled->asyncOpenStream(use_awaitable);
    auto accepted = co_await pair.host->asyncAccept(use_awaitable);
    pair.receiver = co_await accepted->asyncAcceptStream(use_awaitable);
}

struct Transfer {
    double seconds = 0;
    std::size_t received = 0;
};

// Sends `bytes` from the pair's sender and reads them at its receiver. A session hands over
// buffers it built and no longer needs; they are made before the clock starts, so the figure is
// the transport's alone. The receiver runs on this thread; the sender has a thread of its own, as
// a session's send chain and read loop would.
inline Transfer timedTransfer(const StreamPair& pair, std::size_t bytes) {
    using boost::asio::awaitable;
    using boost::asio::use_awaitable;
    std::vector<std::vector<std::uint8_t>> chunks(bytes / writeChunk,
                                                  std::vector<std::uint8_t>(writeChunk, 0x5a));
    const auto started = std::chrono::steady_clock::now();
    std::thread sender([&] {
        runTask([&]() -> awaitable<void> {
            for (auto& chunk : chunks) {
                co_await pair.sender->asyncWriteAll(std::move(chunk), use_awaitable);
            }
        }());
    });
    const std::size_t received = runTask([&]() -> awaitable<std::size_t> {
        std::size_t total = 0;
        while (total < bytes) {
            total += (co_await pair.receiver->asyncRead(readChunk, use_awaitable)).size();
        }
        co_return total;
    }());
    sender.join();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), received};
}

} // namespace quictransport::bench
