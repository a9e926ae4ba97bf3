#include "TransportTestSupport.hpp"

#include "QuicTransport/Endpoint.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <thread>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class QuicEndpointTest : public TransportTest {};

TEST_F(QuicEndpointTest, ExchangesBytesBothWaysAndSeesTheEndOfEachDirection) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        EXPECT_EQ(dialled->remoteId(), host->id());
        EXPECT_EQ(dialled->alpn(), "quorlin/1");
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);

        auto accepted = co_await host->asyncAccept(use_awaitable);
        EXPECT_NE(accepted, nullptr);
        EXPECT_EQ(accepted->remoteId(), device->id());
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);

        co_await exchangeBothWays(deviceStream, hostStream, "hello from the device", "hello from the host");
        // The end stays the end.
        EXPECT_TRUE((co_await deviceStream->asyncRead(65'536, use_awaitable)).empty());
    }());
}

TEST_F(QuicEndpointTest, AcceptedStreamExistsBeforeTheFirstByte) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        // Nothing written yet: the host still gets the connection and can speak first.
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
        co_await hostStream->asyncWriteAll(bytesOf("host speaks first"), use_awaitable);
        auto chunk = co_await deviceStream->asyncRead(65'536, use_awaitable);
        EXPECT_EQ(chunk, bytesOf("host speaks first"));
    }());
}

TEST_F(QuicEndpointTest, DiallerRefusesAPeerWithAnotherKey) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    auto impostor = host->localAddress();
    impostor.id = EndpointId::fromSecretKey(keyFrom(3));
    run([&]() -> awaitable<void> {
        auto [error, connection] = co_await device->asyncConnect(impostor, "quorlin/1", asTuple);
        EXPECT_EQ(error, make_error_code(Errc::peerIdMismatch)) << error.message();
        EXPECT_EQ(connection, nullptr);
    }());
}

// The connection tells of its paths when they change, on the I/O thread: the direct path when it
// is set up (already there when the observer comes), nothing while nothing changes, and the
// end of the connection at once.
TEST_F(QuicEndpointTest, TellsOfAChangeOfPathsOnItsOwnThreadWithoutBeingAsked) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    std::shared_ptr<Connection> dialled;
    std::shared_ptr<Connection> accepted;
    run([&]() -> awaitable<void> {
        dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        co_await dialled->asyncOpenStream(use_awaitable);
        accepted = co_await host->asyncAccept(use_awaitable);
    }());
    ASSERT_EQ(dialled->paths().size(), 1u);

    struct Seen {
        std::mutex mutex;
        std::vector<std::vector<PathInfo>> paths;
        std::vector<bool> onIoThread;
    };
    auto seen = std::make_shared<Seen>();
    std::promise<std::thread::id> ioThread;
    boost::asio::post(dialled->executor(), [&ioThread] { ioThread.set_value(std::this_thread::get_id()); });
    const auto ioThreadID = ioThread.get_future().get();
    std::weak_ptr<Connection> weak = dialled;
    dialled->onPathsChanged([seen, weak, ioThreadID] {
        auto connection = weak.lock();
        std::lock_guard guard(seen->mutex);
        seen->paths.push_back(connection ? connection->paths() : std::vector<PathInfo>{});
        seen->onIoThread.push_back(std::this_thread::get_id() == ioThreadID);
    });

    accepted->close();
    run(waitUntil(
        [&] {
            std::lock_guard guard(seen->mutex);
            return !seen->paths.empty() && seen->paths.back().empty();
        },
        10s));
    std::lock_guard guard(seen->mutex);
    for (const bool onIo : seen->onIoThread)
        EXPECT_TRUE(onIo);
    dialled->onPathsChanged({});
}

// A handler bound to the connection's executor runs on the endpoint's thread, and it may let
// go of the last handle to its Endpoint there: the thread then ends by itself.
TEST_F(QuicEndpointTest, AHandlerOnTheEndpointsThreadMayReleaseTheEndpoint) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    std::shared_ptr<Connection> dialled;
    run([&]() -> awaitable<void> {
        dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
    }());
    std::promise<void> released;
    auto done = released.get_future();
    auto executor = dialled->executor();
    dialled.reset();
    boost::asio::post(executor,
                      [endpoint = std::shared_ptr<Endpoint>(std::move(device)), &released]() mutable {
                          endpoint.reset();
                          released.set_value();
                      });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

class QuicAlpnTest : public QuicEndpointTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(QuicAlpnTest, AcceptingSideRefusesEveryOtherProtocol) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2, GetParam()));
    run([&]() -> awaitable<void> {
        auto [error, connection] = co_await device->asyncConnect(host->localAddress(), GetParam(), asTuple);
        EXPECT_EQ(error, make_error_code(Errc::alpnRefused)) << error.message();
        EXPECT_EQ(connection, nullptr);
    }());
}

INSTANTIATE_TEST_SUITE_P(OtherProtocols, QuicAlpnTest,
                         ::testing::Values("other/1", "quorlin/2", "quorlin/", "Quorlin/1"));

TEST_F(QuicEndpointTest, SilentPeerDoesNotHoldUpTheNextOneAndIsDroppedLater) {
    auto options = loopbackOptions(1);
    options.streamOpenTimeout = 600ms;
    auto host = Endpoint::bind(options);
    auto silent = Endpoint::bind(loopbackOptions(2));
    auto talker = Endpoint::bind(loopbackOptions(3));
    run([&]() -> awaitable<void> {
        // Handshake done, no stream: the host has it pending.
        auto quiet = co_await silent->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto dialled = co_await talker->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto talkerStream = co_await dialled->asyncOpenStream(use_awaitable);
        co_await talkerStream->asyncWriteAll(bytesOf("next device"), use_awaitable);

        auto accepted = co_await host->asyncAccept(use_awaitable);
        EXPECT_EQ(accepted->remoteId(), talker->id());
        EXPECT_FALSE(quiet->paths().empty()) << "the accept waited until the silent peer was dropped";

        co_await waitUntil([&] { return quiet->paths().empty(); }, 5s);
        auto [error, stream] = co_await quiet->asyncOpenStream(asTuple);
        EXPECT_EQ(error, make_error_code(Errc::connectionRefused)) << error.message();
    }());
}

TEST_F(QuicEndpointTest, PendingHandshakeCapHoldsFurtherPeersBackUntilASlotFrees) {
    auto options = loopbackOptions(1);
    options.maxPendingHandshakes = 1;
    options.streamOpenTimeout = 300ms;
    auto host = Endpoint::bind(options);
    auto silent = Endpoint::bind(loopbackOptions(2));
    auto waiting = Endpoint::bind(loopbackOptions(3));
    auto later = Endpoint::bind(loopbackOptions(4));
    run([&]() -> awaitable<void> {
        auto quiet = co_await silent->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);

        // The one slot is taken: this dial gets no answer, and giving up on it cancels it.
        boost::asio::cancellation_signal signal;
        std::optional<boost::system::error_code> dialError;
        waiting->asyncConnect(
            host->localAddress(), "quorlin/1",
            boost::asio::bind_cancellation_slot(
                signal.slot(), boost::asio::bind_executor(io, [&](auto error, auto) { dialError = error; })));
        co_await sleepFor(150ms);
        EXPECT_FALSE(dialError.has_value());
        signal.emit(boost::asio::cancellation_type::terminal);
        while (!dialError) {
            co_await sleepFor(1ms);
        }
        EXPECT_EQ(*dialError, boost::asio::error::operation_aborted);

        // Once the silent peer is dropped, the slot is free again.
        co_await waitUntil([&] { return quiet->paths().empty(); }, 5s);
        auto dialled = co_await later->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        EXPECT_EQ(accepted->remoteId(), later->id());
    }());
}

TEST_F(QuicEndpointTest, ThirtyTwoMebibytesCrossIntactInBoundedReads) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    std::vector<std::uint8_t> message(32 * 1024 * 1024);
    std::uint32_t state = 12345;
    for (auto& byte : message) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);

        // A write of more than the receive window returns only once the reader makes room, so
        // both run side by side, as a session's send chain and read loop do.
        const auto send = [&]() -> awaitable<void> {
            co_await deviceStream->asyncWriteAll(message, use_awaitable);
            co_await deviceStream->asyncFinish(use_awaitable);
        };
        const auto received = co_await (send() && readToEnd(hostStream));
        EXPECT_EQ(received.size(), message.size());
        EXPECT_TRUE(received == message);
    }());
}

TEST_F(QuicEndpointTest, PathsShowOneDirectPathWithRoundTripTimeAndNothingAfterClose) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    auto connection = run([&]() -> awaitable<std::shared_ptr<Connection>> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        co_return dialled;
    }());
    const auto paths = connection->paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].selected);
    EXPECT_EQ(paths[0].kind, PathKind::direct);
    EXPECT_STREQ(toString(paths[0].kind), "direct");
    EXPECT_EQ(paths[0].remoteAddress, host->localAddress().directAddresses.at(0));
    EXPECT_GT(paths[0].roundTripTime.count(), 0);

    device.reset(); // closes and joins
    EXPECT_TRUE(connection->paths().empty());
}

struct RelayCase {
    const char* name;
    RelayMode mode;
};

void PrintTo(const RelayCase& relayCase, std::ostream* out) {
    *out << relayCase.name;
}

class QuicRelayModeTest : public QuicEndpointTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(QuicRelayModeTest, ModesWithoutARelayAreDirectOnlyAndOnlineAtOnce) {
    auto options = loopbackOptions(1);
    options.relay = GetParam().mode;
    auto endpoint = Endpoint::bind(options);
    EXPECT_TRUE(endpoint->isOnline());
    const auto address = endpoint->localAddress();
    EXPECT_EQ(address.id, endpoint->id());
    EXPECT_EQ(address.id.toText().size(), 64u);
    EXPECT_FALSE(address.relayUrl.has_value());
    ASSERT_EQ(address.directAddresses.size(), 1u);
    EXPECT_EQ(address.directAddresses[0],
              "127.0.0.1:" + std::to_string(endpoint->boundAddresses().at(0).port()));
    run([&]() -> awaitable<void> { co_await endpoint->asyncWaitOnline(use_awaitable); }(),
        std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Modes, QuicRelayModeTest,
                         ::testing::Values(RelayCase{"disabled", RelayMode::disabled()},
                                           RelayCase{"default", RelayMode::defaultRelays()}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(QuicEndpointTest, AnUnreachableRelayIsReportedAndDirectPathsKeepWorking) {
    // Nothing listens on port 1: every attempt is refused at once.
    RelayMap map;
    map.insert({"ws://127.0.0.1:1", std::nullopt, std::string("token")});
    auto options = loopbackOptions(1);
    options.relay = RelayMode::custom(map);
    auto host = Endpoint::bind(options);
    EXPECT_FALSE(host->isOnline());
    const auto address = host->localAddress();
    EXPECT_EQ(address.relayUrl, std::optional<std::string>("ws://127.0.0.1:1"));
    ASSERT_EQ(address.directAddresses.size(), 1u);
    const auto waited = run([&]() -> awaitable<boost::system::error_code> {
        auto [error] = co_await host->asyncWaitOnline(asTuple);
        co_return error;
    }());
    EXPECT_EQ(waited, make_error_code(Errc::relayUnreachable));
    EXPECT_NE(waited.message().find("relay"), std::string::npos);

    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        auto connection = co_await device->asyncConnect(address, "quorlin/1", use_awaitable);
        auto stream = co_await connection->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
        co_await exchangeBothWays(stream, hostStream, "over the direct path", "still here");
        EXPECT_EQ(connection->paths().at(0).kind, PathKind::direct);
    }());
}

TEST_F(QuicEndpointTest, BindRefusesBadSettings) {
    const auto expectBindError = [](EndpointOptions options, Errc expected) {
        try {
            Endpoint::bind(std::move(options));
            ADD_FAILURE() << "bind succeeded";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), make_error_code(expected)) << error.what();
        }
    };
    auto shortKey = loopbackOptions(1);
    shortKey.secretKey.pop_back();
    expectBindError(shortKey, Errc::invalidSecretKey);
    auto noAlpn = loopbackOptions(1, "");
    expectBindError(noAlpn, Errc::invalidAlpn);
    auto longAlpn = loopbackOptions(1, std::string(256, 'a'));
    expectBindError(longAlpn, Errc::invalidAlpn);
}

TEST_F(QuicEndpointTest, ConnectWithoutAUsableAddressFailsAtOnce) {
    auto device = Endpoint::bind(loopbackOptions(2));
    const EndpointAddress nowhere{EndpointId::fromSecretKey(keyFrom(1)),
                                  std::string("https://relay.example.org"),
                                  {"not an address", "[::1]:4433", "127.0.0.1:0"}};
    run([&]() -> awaitable<void> {
        // The IPv6 address needs an IPv6 socket, which this endpoint does not have.
        auto [error, connection] = co_await device->asyncConnect(nowhere, "quorlin/1", asTuple);
        EXPECT_EQ(error, make_error_code(Errc::noUsableAddress));
    }());
}

TEST_F(QuicEndpointTest, StreamRolesAreEnforced) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto [acceptError, none] = co_await dialled->asyncAcceptStream(asTuple);
        EXPECT_EQ(acceptError, make_error_code(Errc::wrongRole));
        auto stream = co_await dialled->asyncOpenStream(use_awaitable);
        auto [againError, second] = co_await dialled->asyncOpenStream(asTuple);
        EXPECT_EQ(againError, make_error_code(Errc::streamAlreadyOpen));

        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto [openError, opened] = co_await accepted->asyncOpenStream(asTuple);
        EXPECT_EQ(openError, make_error_code(Errc::wrongRole));

        co_await stream->asyncFinish(use_awaitable);
        auto [writeError] = co_await stream->asyncWriteAll(bytesOf("late"), asTuple);
        EXPECT_EQ(writeError, make_error_code(Errc::writeAfterFinish));
    }());
}

TEST_F(QuicEndpointTest, CancelledReadLosesNothing) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);

        // A callback starts the read at once (an awaitable would only start when awaited).
        boost::asio::cancellation_signal signal;
        std::optional<boost::system::error_code> readError;
        hostStream->asyncRead(
            65'536,
            boost::asio::bind_cancellation_slot(
                signal.slot(), boost::asio::bind_executor(io, [&](auto error, auto) { readError = error; })));
        signal.emit(boost::asio::cancellation_type::terminal);
        while (!readError) {
            co_await sleepFor(1ms);
        }
        EXPECT_EQ(*readError, boost::asio::error::operation_aborted);

        co_await deviceStream->asyncWriteAll(bytesOf("still here"), use_awaitable);
        auto chunk = co_await hostStream->asyncRead(65'536, use_awaitable);
        EXPECT_EQ(chunk, bytesOf("still here"));
    }());
}

TEST_F(QuicEndpointTest, ClosingTheEndpointEndsAWaitingAccept) {
    auto host = Endpoint::bind(loopbackOptions(1));
    run([&]() -> awaitable<void> {
        auto waiting = host->asyncAccept(boost::asio::deferred);
        host->close();
        auto [error, connection] = co_await std::move(waiting)(asTuple);
        EXPECT_FALSE(error);
        EXPECT_EQ(connection, nullptr);
        // And so does every later one.
        auto [laterError, later] = co_await host->asyncAccept(asTuple);
        EXPECT_EQ(later, nullptr);
    }());
}

TEST_F(QuicEndpointTest, ReleasedConnectionStillDeliversWhatWasWritten) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    std::vector<std::uint8_t> message(1024 * 1024);
    std::iota(message.begin(), message.end(), std::uint8_t{0});
    run([&]() -> awaitable<void> {
        {
            auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
            auto stream = co_await dialled->asyncOpenStream(use_awaitable);
            co_await stream->asyncWriteAll(message, use_awaitable);
            co_await stream->asyncFinish(use_awaitable);
        } // every handle of the device side is gone here
        auto accepted = co_await host->asyncAccept(use_awaitable);
        auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
        EXPECT_TRUE(co_await readToEnd(hostStream) == message);
    }());
}

// A read's bytes are taken on the reader's own thread; when that thread runs it only after every
// handle and both endpoints are gone, the connection it still holds must go without touching a
// dead endpoint.
TEST_F(QuicEndpointTest, AReadDeliveredAfterTheEndpointsAreGoneEndsCleanly) {
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(loopbackOptions(2));
    std::shared_ptr<Stream> deviceStream;
    std::shared_ptr<Stream> hostStream;
    run([&]() -> awaitable<void> {
        auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
        deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
        auto accepted = co_await host->asyncAccept(use_awaitable);
        hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
    }());
    boost::asio::io_context reader;
    std::optional<boost::system::error_code> readError;
    std::vector<std::uint8_t> received;
    deviceStream->asyncRead(65'536, boost::asio::bind_executor(reader, [&](boost::system::error_code error,
                                                                           std::vector<std::uint8_t> bytes) {
                                readError = error;
                                received = std::move(bytes);
                            }));
    run(hostStream->asyncWriteAll(bytesOf("late"), use_awaitable));
    // Long enough on loopback for the bytes to arrive and the read to wait in the reader's queue.
    std::this_thread::sleep_for(300ms);
    deviceStream.reset();
    hostStream.reset();
    device.reset();
    host.reset();
    reader.run();
    ASSERT_TRUE(readError.has_value());
    if (!*readError) {
        EXPECT_EQ(received, bytesOf("late"));
    }
}

TEST_F(QuicEndpointTest, ReleasedConnectionWaitsForASlowReaderButNotForOneThatStopped) {
    auto options = loopbackOptions(2);
    options.releaseStallTimeout = 2s;
    auto host = Endpoint::bind(loopbackOptions(1));
    auto device = Endpoint::bind(options);
    // Twice the receive window: the end can only go out as the host reads.
    std::vector<std::uint8_t> message(8 * 1024 * 1024);
    std::iota(message.begin(), message.end(), std::uint8_t{0});
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "slow reader" : "reader that stopped");
        run([&]() -> awaitable<void> {
            std::shared_ptr<Connection> observed;
            {
                auto dialled =
                    co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
                auto stream = co_await dialled->asyncOpenStream(use_awaitable);
                // Written, finished and let go of at once, with handlers that hold nothing.
                stream->asyncWriteAll(message, [](boost::system::error_code) {});
                stream->asyncFinish([](boost::system::error_code) {});
            }
            auto accepted = co_await host->asyncAccept(use_awaitable);
            auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
            if (!reads) {
                co_await waitUntil([&] { return accepted->paths().empty(); }, 10s);
                co_return;
            }
            // Longer than the stall timeout in all, at 64 KiB per 25 ms.
            std::vector<std::uint8_t> received;
            for (;;) {
                auto [error, chunk] = co_await hostStream->asyncRead(65'536, asTuple);
                EXPECT_FALSE(error) << error.message();
                if (error || chunk.empty()) {
                    break;
                }
                received.insert(received.end(), chunk.begin(), chunk.end());
                co_await sleepFor(25ms);
            }
            EXPECT_TRUE(received == message) << received.size() << " of " << message.size() << " bytes";
        }());
    }
}

TEST_F(QuicEndpointTest, KeepAliveHoldsAQuietSessionThatTheIdleTimeoutWouldEnd) {
    auto quietOptions = [](std::uint8_t seed, std::chrono::milliseconds keepAlive) {
        auto options = loopbackOptions(seed);
        options.idleTimeout = 500ms;
        options.keepAliveInterval = keepAlive;
        return options;
    };
    for (const bool keepAlive : {true, false}) {
        SCOPED_TRACE(keepAlive ? "with keep-alive" : "without keep-alive");
        const auto interval = keepAlive ? 100ms : 60'000ms;
        auto host = Endpoint::bind(quietOptions(1, interval));
        auto device = Endpoint::bind(quietOptions(2, interval));
        run([&]() -> awaitable<void> {
            auto dialled = co_await device->asyncConnect(host->localAddress(), "quorlin/1", use_awaitable);
            auto deviceStream = co_await dialled->asyncOpenStream(use_awaitable);
            auto accepted = co_await host->asyncAccept(use_awaitable);
            auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
            // Two and a half idle timeouts of silence from the application.
            co_await sleepFor(1250ms);
            auto [error] = co_await deviceStream->asyncWriteAll(bytesOf("still there?"), asTuple);
            if (keepAlive) {
                EXPECT_FALSE(error) << error.message();
                EXPECT_EQ(co_await hostStream->asyncRead(65'536, use_awaitable), bytesOf("still there?"));
            } else {
                EXPECT_EQ(error, make_error_code(Errc::idleTimeout)) << error.message();
            }
        }());
    }
}

} // namespace
} // namespace quictransport::testing
