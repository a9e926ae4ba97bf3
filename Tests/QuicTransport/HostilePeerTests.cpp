// The endpoint against hostile, crowded and dying peers on 127.0.0.1: floods of Initial packets
// that never complete, a crowd dialling at once, a stream detached or abandoned while its peer
// reads nothing, and a peer that vanishes. Outcomes are asserted; the timings measured along the way are only
// printed (lines starting "figure:"), never asserted beyond generous limits.
#include "HostilePeerSupport.hpp"
#include "TransportTestSupport.hpp"

#include "QuicTransport/Endpoint.hpp"
#include "QuorlinCore/Transport/LiveIrohStream.hpp"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <ostream>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

EndpointOptions boundTo(std::uint8_t seed, const std::string& address) {
    auto options = loopbackOptions(seed);
    options.bindAddresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0)};
    return options;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void figure(const std::string& what, double value, const std::string& unit) {
    std::cout << "figure: " << what << " = " << value << " " << unit << std::endl;
}

// Dials, opens the stream and returns how long the dial took; the host must accept it.
awaitable<double> dialAndOpen(Endpoint& device, Endpoint& host) {
    const auto start = Clock::now();
    auto dialled = co_await device.asyncConnect(host.localAddress(), "quorlin/1", use_awaitable);
    const double took = millisecondsSince(start);
    auto stream = co_await dialled->asyncOpenStream(use_awaitable);
    co_await stream->asyncWriteAll(bytesOf("hello"), use_awaitable);
    auto accepted = co_await host.asyncAccept(use_awaitable);
    EXPECT_EQ(accepted->remoteId(), device.id());
    co_return took;
}

// QUIC v1 long header packet types, from the first byte.
bool isRetry(const Datagram& datagram) {
    return datagram.size() > 1 && (datagram[0] & 0xb0) == 0xb0;
}
bool isInitial(const Datagram& datagram) {
    return datagram.size() > 1 && (datagram[0] & 0xb0) == 0x80;
}

class HostilePeerTest : public TransportTest {};

TEST_F(HostilePeerTest, ADialThatWentThroughRetryCarriesItsStreamBothWays) {
    auto options = loopbackOptions(1);
    options.retryThreshold = 0; // every dial proves its address first
    auto host = Endpoint::bind(options);
    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        EXPECT_EQ(dialled->remoteId(), host->id());
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        EXPECT_EQ(accepted->remoteId(), device->id());
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
        co_await exchangeBothWays(deviceStream, hostStream, "ping", "pong");
    }());
}

// Which answer an Initial without a token gets, by how many are pending and from where.
struct RetryCase {
    const char* name;
    std::size_t retryThreshold;
    std::size_t unvalidatedPerAddress;
    bool secondFromOtherAddress;
    bool secondIsRetried;
};

void PrintTo(const RetryCase& retryCase, std::ostream* out) {
    *out << retryCase.name;
}

class RetryRuleTest : public HostilePeerTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryRuleTest, SecondStrangerGetsARetryOnlyPastALimit) {
    const auto& param = GetParam();
    auto options = loopbackOptions(1);
    options.retryThreshold = param.retryThreshold;
    options.unvalidatedPerAddress = param.unvalidatedPerAddress;
    options.halfOpenTimeout = 60s; // the first stranger stays pending throughout
    auto host = Endpoint::bind(options);
    const auto initials = captureInitials(2, host->id());
    RawUdp first("127.0.0.1");
    RawUdp second(param.secondFromOtherAddress ? "127.0.0.2" : "127.0.0.1");
    const auto target = socketAddress(host->boundAddresses().front());

    const auto answerTo = [](const RawUdp& socket, const Datagram& initial, const sockaddr_in& to) {
        socket.sendTo(to, initial.data(), initial.size());
        Datagram answer;
        sockaddr_in from{};
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (socket.receive(answer, from, 100)) {
                return answer;
            }
        }
        return Datagram{};
    };
    const auto firstAnswer = answerTo(first, initials[0], target);
    EXPECT_TRUE(isInitial(firstAnswer)) << "the first stranger is admitted straight away";
    const auto secondAnswer = answerTo(second, initials[1], target);
    EXPECT_EQ(isRetry(secondAnswer), param.secondIsRetried);
    EXPECT_EQ(isInitial(secondAnswer), !param.secondIsRetried);
}

INSTANTIATE_TEST_SUITE_P(Limits, RetryRuleTest,
                         ::testing::Values(RetryCase{"belowBoth", 16, 4, false, false},
                                           RetryCase{"pastThePendingThreshold", 1, 4, true, true},
                                           RetryCase{"pastTheShareOfOneAddress", 16, 1, false, true},
                                           RetryCase{"anotherAddressHasItsOwnShare", 16, 1, true, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(HostilePeerTest, AFloodOfInitialsNeverLocksOutALegitimateDial) {
    struct Flood {
        const char* name;
        std::vector<std::string> sources;
    };
    const Flood floods[] = {{"one source address", {"127.0.0.1"}},
                            {"several source addresses", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}}};
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        auto host = Endpoint::bind(loopbackOptions(1));
        auto device = Endpoint::bind(loopbackOptions(2));
        auto attack = std::make_unique<InitialFlood>(captureInitials(300, host->id()),
                                                     host->boundAddresses().front(), flood.sources, 4, 300.0);
        run([&]() -> awaitable<void> {
            // A second of flood first: far more strangers than the old fixed slots.
            co_await sleepFor(1s);
            double slowest = 0;
            for (int dial = 0; dial < 5; ++dial) {
                slowest = std::max(slowest, co_await dialAndOpen(*device, *host));
                co_await sleepFor(200ms);
            }
            figure(std::string("slowest of 5 dials under 300 Initials/s from ") + flood.name, slowest, "ms");
        }());
        EXPECT_GT(attack->sent(), 300u);
    }
}

TEST_F(HostilePeerTest, AHalfOpenPeerLosesItsSlotLongBeforeTheHandshakeTimeout) {
    auto options = loopbackOptions(1);
    options.maxPendingHandshakes = 1;
    options.halfOpenTimeout = 300ms;
    auto host = Endpoint::bind(options);
    auto deviceOptions = loopbackOptions(2);
    deviceOptions.handshakeTimeout = 5s; // half the host's handshake timeout
    auto device = Endpoint::bind(deviceOptions);
    const auto initials = captureInitials(1, host->id());
    RawUdp stranger;
    stranger.sendTo(socketAddress(host->boundAddresses().front()), initials[0].data(), initials[0].size());
    run([&]() -> awaitable<void> {
        co_await sleepFor(50ms); // the stranger holds the only slot
        const double took = co_await dialAndOpen(*device, *host);
        figure("dial while a half-open stranger held the only slot", took, "ms");
    }());
}

TEST_F(HostilePeerTest, OneSourceAddressCannotTakeEverySlot) {
    auto options = loopbackOptions(1);
    options.maxPendingHandshakesPerAddress = 1;
    options.halfOpenTimeout = 60s;
    auto host = Endpoint::bind(options);
    const auto initials = captureInitials(1, host->id());
    RawUdp stranger("127.0.0.1");
    stranger.sendTo(socketAddress(host->boundAddresses().front()), initials[0].data(), initials[0].size());
    auto blockedOptions = boundTo(2, "127.0.0.1");
    blockedOptions.handshakeTimeout = 1500ms;
    auto blocked = Endpoint::bind(blockedOptions);
    auto elsewhere = Endpoint::bind(boundTo(3, "127.0.0.2"));
    run([&]() -> awaitable<void> {
        co_await sleepFor(50ms);
        co_await dialAndOpen(*elsewhere, *host);
        auto [error, connection] = co_await blocked->asyncConnect(host->localAddress(), "quorlin/1", asTuple);
        EXPECT_EQ(error, make_error_code(Errc::handshakeTimeout)) << error.message();
    }());
}

TEST_F(HostilePeerTest, TwoHundredSimultaneousDialsAllConnect) {
    constexpr std::size_t dials = 200;
    auto host = Endpoint::bind(loopbackOptions(1));
    std::vector<std::unique_ptr<Endpoint>> devices;
    for (std::uint8_t i = 0; i < 4; ++i) {
        devices.push_back(Endpoint::bind(loopbackOptions(static_cast<std::uint8_t>(10 + i))));
    }
    run(
        [&]() -> awaitable<void> {
            std::vector<double> latencies;
            std::size_t failures = 0;
            std::size_t finished = 0;
            std::vector<std::shared_ptr<Connection>> dialled;
            const auto start = Clock::now();
            for (std::size_t i = 0; i < dials; ++i) {
                devices[i % devices.size()]->asyncConnect(
                    host->localAddress(), "quorlin/1",
                    boost::asio::bind_executor(
                        io, [&](boost::system::error_code error, std::shared_ptr<Connection> c) {
                            ++finished;
                            if (error) {
                                ++failures;
                                ADD_FAILURE() << error.message();
                                return;
                            }
                            latencies.push_back(millisecondsSince(start));
                            c->asyncOpenStream(boost::asio::bind_executor(io, [](auto, auto) {}));
                            dialled.push_back(std::move(c));
                        }));
            }
            std::vector<std::shared_ptr<Connection>> accepted;
            while (accepted.size() + failures < dials) {
                auto [error, connection] = co_await host->asyncAccept(asTuple);
                EXPECT_FALSE(error) << error.message();
                accepted.push_back(std::move(connection));
            }
            co_await waitUntil([&] { return finished == dials; }, 30s);
            EXPECT_EQ(failures, 0u);
            EXPECT_EQ(accepted.size(), dials);
            std::sort(latencies.begin(), latencies.end());
            if (!latencies.empty()) {
                figure("200 simultaneous dials, median", latencies[latencies.size() / 2], "ms");
                figure("200 simultaneous dials, p95", latencies[latencies.size() * 95 / 100], "ms");
                figure("200 simultaneous dials, slowest", latencies.back(), "ms");
            }
        }(),
        60s);
}

TEST_F(HostilePeerTest, TheAcceptQueueIsBoundedByMemoryNotByCount) {
    auto options = loopbackOptions(1);
    options.maxQueuedBytes = 4 * 1024 * 1024;
    auto host = Endpoint::bind(options);
    auto device = Endpoint::bind(loopbackOptions(2));
    auto pusher = Endpoint::bind(loopbackOptions(3));
    run([&]() -> awaitable<void> {
        // Twenty connections that sent nothing fit easily: none is refused while nobody accepts.
        std::vector<std::shared_ptr<Stream>> quiet;
        for (int i = 0; i < 20; ++i) {
            auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
            quiet.push_back(co_await dialled->asyncOpenStream(use_awaitable));
        }
        // One that pushes megabytes at a host that has not accepted it passes the budget.
        auto dialled = co_await pusher->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto pushing = co_await dialled->asyncOpenStream(use_awaitable);
        std::vector<std::uint8_t> chunk(256 * 1024, 0x42);
        for (int i = 0; i < 12 && !dialled->paths().empty(); ++i) {
            co_await pushing->asyncWriteAll(chunk, asTuple);
        }
        co_await waitUntil([&] { return dialled->paths().empty(); }, 10s);

        for (const auto& stream : quiet) {
            EXPECT_FALSE(stream->connection()->paths().empty()) << "a quiet queued connection was dropped";
        }
        std::vector<std::shared_ptr<Connection>> accepted;
        for (int i = 0; i < 20; ++i) {
            accepted.push_back(co_await host->asyncAccept(use_awaitable));
            EXPECT_EQ(accepted.back()->remoteId(), device->id());
        }
    }());
}

TEST_F(HostilePeerTest, NoConnectionOutlivesItsDetachedStream) {
    auto options = loopbackOptions(1);
    options.releaseStallTimeout = 1s;
    auto host = Endpoint::bind(options);
    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        // The device opens its stream and then reads nothing, ever.
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
        auto executor = co_await boost::asio::this_coro::executor;
        {
            auto stream = std::make_shared<quorlin::LiveIrohStream>(std::move(accepted),
                                                                    std::move(hostStream), nullptr, executor);
            // More than the device's window: part of it, and the end, can never be sent.
            auto frame = std::make_shared<const quorlin::Bytes>(4 * 1024 * 1024 + 512 * 1024, 0x17);
            co_await stream->send(frame);
            // What detaching a stream does: finish it and let go of it.
            stream->close();
        }
        co_await waitUntil([&] { return dialled->paths().empty(); }, 10s);
    }());
}

// A stream given up (its peer stopped reading, or misbehaved) lets go of every byte written to
// it and of its connection at once, not after the release stall timeout, and the peer is told.
TEST_F(HostilePeerTest, AnAbandonedStreamLetsGoOfItsBytesAndItsConnectionAtOnce) {
    auto options = loopbackOptions(1);
    options.releaseStallTimeout = 60s; // a graceful release would keep everything this long
    auto host = Endpoint::bind(options);
    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
        auto executor = co_await boost::asio::this_coro::executor;
        auto stream = std::make_shared<quorlin::LiveIrohStream>(std::move(accepted), std::move(hostStream),
                                                                nullptr, executor);
        // More than the device's window, which it never reads: part of it can never be sent.
        auto frame = std::make_shared<const quorlin::Bytes>(4 * 1024 * 1024 + 512 * 1024, 0x17);
        std::weak_ptr<const quorlin::Bytes> held = frame;
        co_await stream->send(std::move(frame));
        co_await waitUntil([&] { return stream->unacknowledgedBytes() <= 512 * 1024; }, 10s);
        EXPECT_GT(stream->unacknowledgedBytes(), 0u);
        EXPECT_FALSE(held.expired());

        // The stream handle is still held: only the abandon lets go.
        const auto abandonedAt = Clock::now();
        stream->abandon();
        co_await waitUntil([&] { return held.expired() && dialled->paths().empty(); }, 10s);
        EXPECT_TRUE(held.expired()) << "the written bytes are still held";
        EXPECT_TRUE(dialled->paths().empty()) << "the peer was not told";
        EXPECT_EQ(stream->unacknowledgedBytes(), 0u);
        figure("abandoned stream: bytes freed and peer told after", millisecondsSince(abandonedAt), "ms");

        // What had arrived is still read, then the end is an error, not a clean finish.
        boost::system::error_code ended;
        for (;;) {
            auto [error, bytes] = co_await deviceStream->asyncRead(65'536, asTuple);
            if (error || bytes.empty()) {
                ended = error;
                break;
            }
        }
        EXPECT_EQ(ended, make_error_code(Errc::connectionClosed)) << ended.message();
    }());
}

TEST_F(HostilePeerTest, AKilledPeerIsNoticedWithinKeepAlivePlusIdleTimeout) {
    // The defaults are chosen so that this bound is what the documentation promises.
    const EndpointOptions defaults;
    EXPECT_EQ(defaults.keepAliveInterval + defaults.idleTimeout, 30s);

    // The same relation at a twentieth of the scale.
    const auto scaled = [](std::uint8_t seed) {
        auto options = loopbackOptions(seed);
        options.idleTimeout = 1000ms;
        options.keepAliveInterval = 500ms;
        return options;
    };
    auto host = Endpoint::bind(scaled(1));
    auto device = Endpoint::bind(scaled(2));
    CuttablePath path(host->boundAddresses().front());
    run([&]() -> awaitable<void> {
        auto address = host->localAddress();
        address.directAddresses = {path.address()};
        auto dialled = co_await device->asyncConnect(address, "quorlin/1", use_awaitable);
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
        // A quiet session stays up across several idle timeouts...
        co_await sleepFor(2500ms);
        EXPECT_FALSE(accepted->paths().empty());
        // ...and the phone dies right after its last words: the host has just heard from it and
        // sent it nothing it must answer, the slowest case to notice.
        co_await deviceStream->asyncWriteAll(bytesOf("last words"), use_awaitable);
        EXPECT_EQ(co_await hostStream->asyncRead(65'536, use_awaitable), bytesOf("last words"));
        path.cut();
        const auto cutAt = Clock::now();
        auto [error, bytes] = co_await hostStream->asyncRead(65'536, asTuple);
        const double noticed = millisecondsSince(cutAt);
        EXPECT_EQ(error, make_error_code(Errc::idleTimeout)) << error.message();
        figure("killed peer noticed after (idle 1000 ms, keep-alive 500 ms)", noticed, "ms");
        EXPECT_GE(noticed, 950.0) << "sooner than the idle timeout";
        EXPECT_LE(noticed, 1500.0 + 1500.0) << "far beyond keep-alive plus idle timeout";
    }());
}

} // namespace
} // namespace quictransport::testing
