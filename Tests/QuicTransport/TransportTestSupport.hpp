#pragma once

#include "QuicTransport/Endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace quictransport::testing {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline std::vector<std::uint8_t> keyFrom(std::uint8_t seed) {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return key;
}

// Loopback only: tests never leave the machine.
inline EndpointOptions loopbackOptions(std::uint8_t seed, std::string alpn = "quorlin/1") {
    EndpointOptions options;
    options.secretKey = keyFrom(seed);
    options.alpn = std::move(alpn);
    options.relay = RelayMode::disabled();
    options.bindAddresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    return options;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

inline awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(use_awaitable);
}

// Polls a condition that another thread makes true, up to a limit.
template <typename Condition>
awaitable<void> waitUntil(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        co_await sleepFor(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(condition()) << "still not the case after " << limit.count() << " ms";
}

// Reads until the peer finishes; every chunk must respect the limit.
inline awaitable<std::vector<std::uint8_t>> readToEnd(std::shared_ptr<Stream> stream,
                                                      std::size_t limit = 65'536) {
    std::vector<std::uint8_t> all;
    for (;;) {
        auto chunk = co_await stream->asyncRead(limit, use_awaitable);
        if (chunk.empty()) {
            co_return all;
        }
        EXPECT_LE(chunk.size(), limit);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
}

// The device writes `request` and finishes, the host reads it to the end, then the host answers
// with `answer` the same way: a stream carries bytes and the end both ways.
inline awaitable<void> exchangeBothWays(std::shared_ptr<Stream> device, std::shared_ptr<Stream> host,
                                        std::string_view request, std::string_view answer) {
    co_await device->asyncWriteAll(bytesOf(request), use_awaitable);
    co_await device->asyncFinish(use_awaitable);
    EXPECT_EQ(co_await readToEnd(host), bytesOf(request));
    co_await host->asyncWriteAll(bytesOf(answer), use_awaitable);
    co_await host->asyncFinish(use_awaitable);
    EXPECT_EQ(co_await readToEnd(device), bytesOf(answer));
}

// The io_context outlives every endpoint a test creates (it is declared first), so completions
// that arrive while a test tears down still have somewhere to go.
class TransportTest : public ::testing::Test {
protected:
    // The limit only ends a test that failed: a loaded machine may leave the endpoints' threads
    // unrun for tens of seconds, and a passing test never waits for it.
    template <typename T> T run(awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(90)) {
        auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        // Runs until the task is done, not until all work is: an accept may still be waiting.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            if (io.run_one_until(deadline) == 0 && io.stopped()) {
                break;
            }
        }
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            throw std::runtime_error("the test's coroutine did not finish in time");
        }
        return future.get();
    }

    boost::asio::io_context io;
};

} // namespace quictransport::testing
