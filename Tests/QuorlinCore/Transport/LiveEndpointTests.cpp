// The live endpoint adapter on 127.0.0.1, driven only through IrohEndpointing and IrohStream.

#include "LiveTestSupport.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuorlinCore/Transport/LiveIrohStream.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cctype>
#include <string>

using namespace quorlin;
using namespace quorlin::testing;

namespace {

using StreamPtr = std::shared_ptr<IrohStream>;

// Reads until the peer finishes; every chunk must be a real one of at most the read limit.
asio::awaitable<Bytes> readToEnd(StreamPtr stream, std::shared_ptr<std::size_t> reads) {
    // receive() yields an absent chunk at the stream's end, and that is the only way out of the
    // loop, so the test's limit in run is what stops a stream that never ends. reads is shared so
    // the caller can still read the count once the coroutine has finished.
    Bytes all;
    for (;;) {
        auto chunk = co_await stream->receive();
        if (!chunk)
            co_return all;
        EXPECT_FALSE(chunk->empty()) << "the end of a stream is reported as absent";
        EXPECT_LE(chunk->size(), LiveIrohStream::readLimit);
        all.insert(all.end(), chunk->begin(), chunk->end());
        ++*reads;
    }
}

// Whole chunks are appended, so the result can be longer than count: asking for 5 bytes when the
// first chunk holds 8 gives all 8. If the stream ends first, the shorter result is returned
// instead of an error.
asio::awaitable<Bytes> readAtLeast(StreamPtr stream, std::size_t count) {
    Bytes all;
    while (all.size() < count) {
        auto chunk = co_await stream->receive();
        if (!chunk)
            break;
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    co_return all;
}

// Wraps a buffer as shared const bytes, the form the streams' send takes.
SharedBytes shared(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// Each helper blocks the test thread on one awaited operation on the runtime's executor and hands
// back its result; failures of the operation come out of the helper as exceptions, which the dial
// and bind tests catch.
class LiveEndpointTest : public ::testing::Test {
protected:
    // Forwards to runTask on the fixture's runtime, with a default limit of 10 seconds per
    // operation.
    template <typename T>
    T run(std::function<asio::awaitable<T>()> body, std::chrono::milliseconds limit = 10s) {
        return runTask<T>(runtime.executor(), std::move(body), limit);
    }

    // The lambda captures the parameters by reference, which holds because run returns only once
    // the task has ended. The parameters are copied into locals before being moved into bind, so
    // they are left intact.
    std::shared_ptr<LiveIrohEndpoint> bindLoopback(std::uint8_t seed,
                                                   RelayConfiguration relay = RelayConfiguration::disabled(),
                                                   Sleep pathPollSleep = {}, Bytes alpn = quorlinProtocol()) {
        return run<std::shared_ptr<LiveIrohEndpoint>>(
            [&]() -> asio::awaitable<std::shared_ptr<LiveIrohEndpoint>> {
                auto key = keyFrom(seed);
                auto protocol = alpn;
                auto setting = relay;
                auto options = loopback(0, pathPollSleep);
                auto endpoint = co_await LiveIrohEndpoint::bind(std::move(key), std::move(protocol),
                                                                std::move(setting), std::move(options));
                co_return endpoint;
            });
    }

    IrohNodeAddress addressOf(const std::shared_ptr<IrohEndpointing>& endpoint,
                              std::chrono::milliseconds limit = 10s) {
        return run<IrohNodeAddress>(
            [&]() -> asio::awaitable<IrohNodeAddress> { co_return co_await endpoint->localAddress(); },
            limit);
    }

    StreamPtr dial(const std::shared_ptr<IrohEndpointing>& from, const IrohNodeAddress& to) {
        return run<StreamPtr>([&]() -> asio::awaitable<StreamPtr> { co_return co_await from->connect(to); });
    }

    StreamPtr accept(const std::shared_ptr<IrohEndpointing>& endpoint) {
        return run<StreamPtr>(
            [&]() -> asio::awaitable<StreamPtr> { co_return co_await endpoint->acceptNext(); });
    }

    void send(const StreamPtr& stream, SharedBytes bytes) {
        run<void>([&]() -> asio::awaitable<void> { co_await stream->send(bytes); });
    }

    // Ends every task of the test before the pool goes.
    TaskRuntime runtime{3};
};

TEST_F(LiveEndpointTest, DialAcceptAndTrafficBothWaysThroughTheInterfaces) {
    auto host = bindLoopback(1);
    auto device = bindLoopback(2);
    const auto address = addressOf(host);
    // 64 lowercase hex digits, which is 32 bytes written out.
    EXPECT_EQ(address.endpointID.size(), 64u);
    EXPECT_TRUE(std::all_of(address.endpointID.begin(), address.endpointID.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c);
    }));
    // Relays are disabled by default in bindLoopback, so the address carries no relay URL.
    EXPECT_FALSE(address.relayURL.has_value());
    ASSERT_EQ(address.directAddresses.size(), 1u);
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(address.directAddresses[0].rfind("127.0.0.1:", 0), 0u);
    // The endpoint must report the port it really got, not the 0 it may have been asked for.
    EXPECT_NE(address.directAddresses[0], "127.0.0.1:0");

    // The dial completes before accept is called, so the host must keep the incoming stream until
    // it is accepted.
    const auto dialled = dial(device, address);
    const auto accepted = accept(host);
    ASSERT_TRUE(dialled);
    ASSERT_TRUE(accepted);

    send(dialled, shared(toBytes("hello")));
    const auto hello = run<Bytes>([&]() { return readAtLeast(accepted, 5); });
    EXPECT_EQ(asText(hello), "hello");

    // The device finishes its direction: the host reads the end as absent, never as an empty
    // buffer, and can still write to the device, which still reads.
    dialled->close();
    auto hostReads = std::make_shared<std::size_t>(0);
    // The device sent only "hello", which was already read, so after its close the host reads
    // nothing and the end.
    EXPECT_TRUE(run<Bytes>([&]() { return readToEnd(accepted, hostReads); }).empty());

    // 300,000 bytes of i*7 truncated to a byte, e.g. i = 37 gives 259, stored as 3; the pattern
    // repeats every 256 bytes, so misordered chunks would show up as a mismatch.
    Bytes large(300'000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 7);
    send(accepted, shared(large));
    accepted->close();
    auto deviceReads = std::make_shared<std::size_t>(0);
    const auto received = run<Bytes>([&]() { return readToEnd(dialled, deviceReads); });
    EXPECT_TRUE(received == large);
    // 300,000 bytes in reads of at most 65,536 bytes need at least 5 reads (4 reads give only
    // 262,144).
    EXPECT_GE(*deviceReads, 5u) << "one read returns at most 65,536 bytes";
}

struct RelayCase {
    const char* name;
    RelayConfiguration relay;
};

// Runs the same checks once per relay setting; SCOPED_TRACE names the failing case in the test
// output.
TEST_F(LiveEndpointTest, EveryRelaySettingBindsDirectPathsAndTellsItsAddress) {
    // The self-hosted relays refuse every connection (nothing listens on port 1), so the address
    // comes once the first attempt has failed; it still names the relay, which the endpoint keeps
    // trying. n0Default has no relays of its maker to use: direct only, online at once.
    const RelayCase cases[] = {
        {"disabled", RelayConfiguration::disabled()},
        {"n0Default", RelayConfiguration::n0Default()},
        {"selfHosted with token", RelayConfiguration::selfHosted("ws://127.0.0.1:1", "token")},
        {"selfHosted without token", RelayConfiguration::selfHosted("http://127.0.0.1:1/")},
    };
    for (const auto& relayCase : cases) {
        SCOPED_TRACE(relayCase.name);
        auto endpoint = bindLoopback(1, relayCase.relay);
        // The endpoint reports back the relay setting it was bound with, compared by equality.
        EXPECT_EQ(endpoint->relay(), relayCase.relay);
        const auto address = addressOf(endpoint);
        // Only a self-hosted setting is expected to show its URL in the address; every other case
        // expects no relay URL.
        const auto* own = std::get_if<RelayConfiguration::SelfHosted>(&relayCase.relay.value);
        EXPECT_EQ(address.relayURL, own ? std::optional<std::string>(own->url) : std::nullopt);
        EXPECT_EQ(address.directAddresses.size(), 1u);
    }
}

TEST_F(LiveEndpointTest, SelfHostedRelayThatCannotBeParsedFailsTheBind) {
    // Four relay URLs that the bind must reject, the empty one included. The ASSERT inside the
    // loop stops the whole test at the first URL that binds.
    for (const char* url : {"", "not a url", "https://", "relay.example.org"}) {
        SCOPED_TRACE(url);
        std::exception_ptr failure;
        try {
            bindLoopback(1, RelayConfiguration::selfHosted(url, "token"));
        } catch (const boost::system::system_error&) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure) << "bound with an unparseable relay URL";
        // The mapper is given the bind stage and the pinned self-hosted posture, and must turn the
        // failure into endpointBind with the endpointUnavailable text.
        const auto mapped = TransportFailureMapper::map(failure, TransportFailureStage::endpointBind,
                                                        ConfiguredRelayPosture::pinnedSelfHosted);
        EXPECT_EQ(mapped.code, TransportFailureCode::endpointBind);
        EXPECT_EQ(mapped.detail, TransportTexts::endpointUnavailable);
    }
}

TEST_F(LiveEndpointTest, DialFailuresCarryDescriptionsTheMapperClassifies) {
    auto host = bindLoopback(1);
    auto device = bindLoopback(2);
    // An endpoint bound with the ALPN "other/1", so its dials to the host offer a protocol the
    // host does not take.
    auto otherProtocol = bindLoopback(3, RelayConfiguration::disabled(), {}, toBytes("other/1"));
    const auto hostAddress = addressOf(host);
    // The fourth endpoint lives only until the end of this line; just its ID is kept, as an
    // identity that the host at its own address cannot prove.
    const auto strangerID = addressOf(bindLoopback(4)).endpointID;

    struct DialCase {
        const char* name;
        std::shared_ptr<LiveIrohEndpoint> from;
        IrohNodeAddress target;
        ConfiguredRelayPosture posture;
        TransportFailureCode expected;
    };
    // The last two cases dial the same target with no direct address and differ only in posture:
    // the mapper gives hostUnavailableOrTimeout under n0Default but directOnlyUnreachable under
    // directOnly.
    const DialCase cases[] = {
        {"endpoint id text that does not parse", device,
         IrohNodeAddress{"not-an-endpoint-id", std::nullopt, hostAddress.directAddresses},
         ConfiguredRelayPosture::n0Default, TransportFailureCode::unknown},
        {"peer proves another key", device,
         IrohNodeAddress{strangerID, std::nullopt, hostAddress.directAddresses},
         ConfiguredRelayPosture::n0Default, TransportFailureCode::authenticationOrHandshake},
        {"peer speaks another protocol", otherProtocol, hostAddress, ConfiguredRelayPosture::n0Default,
         TransportFailureCode::authenticationOrHandshake},
        {"no direct address", device, IrohNodeAddress{hostAddress.endpointID, std::nullopt, {}},
         ConfiguredRelayPosture::n0Default, TransportFailureCode::hostUnavailableOrTimeout},
        {"no direct address, direct only", device, IrohNodeAddress{hostAddress.endpointID, std::nullopt, {}},
         ConfiguredRelayPosture::directOnly, TransportFailureCode::directOnlyUnreachable},
    };
    for (const auto& dialCase : cases) {
        SCOPED_TRACE(dialCase.name);
        std::exception_ptr failure;
        try {
            dial(dialCase.from, dialCase.target);
        } catch (const boost::system::system_error&) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure) << "the dial succeeded";
        const auto mapped =
            TransportFailureMapper::map(failure, TransportFailureStage::dial, dialCase.posture);
        EXPECT_EQ(mapped.code, dialCase.expected);
    }
}

TEST(LiveTransportErrorTest, LibraryErrorsKeepTheirCodeAndMapToTheIntendedFailure) {
    using quictransport::Errc;
    struct ErrorCase {
        Errc error;
        TransportFailureCode expected;
    };
    const ErrorCase cases[] = {
        {Errc::peerIdMismatch, TransportFailureCode::authenticationOrHandshake},
        {Errc::alpnRefused, TransportFailureCode::authenticationOrHandshake},
        {Errc::handshakeFailed, TransportFailureCode::authenticationOrHandshake},
        // A host that is off: its handshake times out, and that is worth retrying.
        {Errc::handshakeTimeout, TransportFailureCode::hostUnavailableOrTimeout},
        {Errc::idleTimeout, TransportFailureCode::hostUnavailableOrTimeout},
        {Errc::noUsableAddress, TransportFailureCode::hostUnavailableOrTimeout},
        {Errc::connectionRefused, TransportFailureCode::hostUnavailableOrTimeout},
        // A host restarting while it is dialled.
        {Errc::connectionClosed, TransportFailureCode::hostUnavailableOrTimeout},
        {Errc::statelessReset, TransportFailureCode::hostUnavailableOrTimeout},
        {Errc::invalidEndpointId, TransportFailureCode::unknown},
    };
    for (const auto& errorCase : cases) {
        // Each library error is thrown through throwTransportFailure, which must keep the original
        // code in the system_error, and the mapper then classifies it as a dial failure.
        const auto code = make_error_code(errorCase.error);
        SCOPED_TRACE(code.message());
        std::exception_ptr failure;
        try {
            throwTransportFailure(code);
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), code);
            failure = std::current_exception();
        }
        const auto mapped = TransportFailureMapper::map(failure, TransportFailureStage::dial,
                                                        ConfiguredRelayPosture::n0Default);
        EXPECT_EQ(mapped.code, errorCase.expected);
    }

    // A cancellation stays the plain error that cancelled operations end with.
    try {
        // The LiveTransportError handler is listed first, so a throw of that type is flagged
        // before the general system_error handler could take it.
        throwTransportFailure(asio::error::operation_aborted);
    } catch (const LiveTransportError&) {
        ADD_FAILURE() << "a cancellation was described as a transport failure";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
}

// Starts `operation` as a task, cancels it once it waits, and expects it to end promptly with
// operation_aborted.
void expectEndsWhenCancelled(TaskRuntime& runtime, std::function<asio::awaitable<void>()> operation) {
    // The promise is shared with the task, and settleInto is what fills it with the operation's
    // outcome; the test thread waits on its future.
    auto outcome = std::make_shared<std::promise<void>>();
    auto ended = outcome->get_future();
    auto task = spawnTask(runtime.executor(), [operation, outcome](TaskHandle) -> asio::awaitable<void> {
        return settleInto<void>(operation, outcome);
    });
    // A fixed pause is the only sign that the operation has started waiting, so a slow start could
    // cancel it before it waits.
    std::this_thread::sleep_for(50ms); // long enough to be waiting inside the operation
    task.cancel();
    // Waits at most 5 seconds for an outcome. After that, a value counts as a failure and only
    // operation_aborted passes.
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the operation ignored the cancellation";
    try {
        ended.get();
        ADD_FAILURE() << "the operation completed instead of being cancelled";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
}

TEST_F(LiveEndpointTest, WaitingOperationsEndWhenTheirTaskIsCancelled) {
    auto host = bindLoopback(1);
    auto device = bindLoopback(2);
    const auto address = addressOf(host);

    {
        SCOPED_TRACE("accept");
        // Nobody dials the host here, so acceptNext can only end through the cancellation.
        expectEndsWhenCancelled(runtime, [&]() -> asio::awaitable<void> { co_await host->acceptNext(); });
    }
    {
        SCOPED_TRACE("receive");
        const auto dialled = dial(device, address);
        const auto accepted = accept(host);
        // The peer has sent nothing yet, so receive waits until it is cancelled.
        expectEndsWhenCancelled(runtime, [&]() -> asio::awaitable<void> { co_await dialled->receive(); });
        // Nothing was lost to the cancelled read.
        send(accepted, shared(toBytes("after")));
        // The same stream still reads the whole five bytes sent after the cancelled receive.
        EXPECT_EQ(asText(run<Bytes>([&]() { return readAtLeast(dialled, 5); })), "after");
    }
    {
        SCOPED_TRACE("dial of a peer that never answers");
        asio::io_context io;
        // A UDP socket on an OS-chosen port that never answers; its io_context is never run, so
        // the socket only holds the port.
        asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The host's ID at the silent port, so the handshake never completes and only the
        // cancellation ends the connect.
        const IrohNodeAddress target{address.endpointID,
                                     std::nullopt,
                                     {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())}};
        expectEndsWhenCancelled(runtime,
                                [&]() -> asio::awaitable<void> { co_await device->connect(target); });
    }
}

TEST_F(LiveEndpointTest, ClosingTheEndpointEndsAWaitingAccept) {
    auto host = bindLoopback(1);
    auto outcome = std::make_shared<std::promise<StreamPtr>>();
    auto accepted = outcome->get_future();
    spawnTask(runtime.executor(), [host, outcome](TaskHandle) -> asio::awaitable<void> {
        // The future gets the accept's outcome; a closed endpoint must end the wait with nullptr
        // rather than an error.
        return settleInto<StreamPtr>([host]() { return host->acceptNext(); }, outcome);
    });
    // Gives the accept time to start waiting before the close.
    std::this_thread::sleep_for(20ms);
    host->close();
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(accepted.get(), nullptr);
}

// Collects the path reports an observer receives; the test thread reads them while reports are
// recorded elsewhere, so every access holds the mutex.
struct Reports {
    void record(const TransportPathSelection& selection) {
        std::lock_guard guard(mutex);
        seen.push_back(selection);
    }
    // Returns a copy taken under the lock, so callers can iterate it without holding the mutex;
    // count() also copies.
    std::vector<TransportPathSelection> all() const {
        std::lock_guard guard(mutex);
        return seen;
    }
    std::size_t count() const { return all().size(); }

    // Mutable so the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<TransportPathSelection> seen;
};

// Reports come from the transport when the path changes, never from a poll: the sleep of the
// stream (the quiet time between two reports of a round-trip time alone) is never let go of
// while a change is reported, and an idle connection leaves nothing sleeping.
TEST_F(LiveEndpointTest, PathObserverReportsAtOnceThenEachChangeWithoutPollingAndNothingAfterClose) {
    // The device's path sleep is replaced by quiet, which the test reads as pending sleeps
    // (waiting), ends one by one (release), and inspects by requested length (durations) and
    // number of starts (calls).
    SteppedSleep quiet;
    auto host = bindLoopback(1);
    auto device = bindLoopback(2, RelayConfiguration::disabled(), quiet.sleep());
    auto dialled = dial(device, addressOf(host));
    auto accepted = accept(host);

    // Two reports next to each other must differ; a list of zero or one report passes as it is.
    const auto expectOnlyChanges = [](const std::vector<TransportPathSelection>& reports) {
        for (std::size_t i = 1; i < reports.size(); ++i)
            EXPECT_NE(reports[i], reports[i - 1]) << "report " << i << " repeats the one before";
    };
    // Lets every quiet time end until none is left: an idle connection then waits for nothing.
    const auto settle = [&] {
        // Ends every pending quiet time, then pauses 50 ms so any sleep started in reaction can
        // appear, and repeats until none is pending, for at most 5 seconds.
        EXPECT_TRUE(waitUntil(
            [&] {
                while (quiet.release()) {
                }
                std::this_thread::sleep_for(50ms);
                return quiet.waiting() == 0;
            },
            5s))
            << "something still sleeps on an idle connection";
    };

    // The first report goes out at once.
    auto first = std::make_shared<Reports>();
    dialled->observeSelectedPath([first](const TransportPathSelection& s) { first->record(s); });
    ASSERT_TRUE(waitUntil([&] { return first->count() == 1; }));
    EXPECT_EQ(first->all()[0].path, SelectedTransportPath::direct);
    EXPECT_TRUE(first->all()[0].rttMilliseconds.has_value());
    // After the first report exactly one quiet time is pending, and it asks for 2 seconds.
    ASSERT_TRUE(waitUntil([&] { return quiet.waiting() == 1; }));
    EXPECT_EQ(quiet.durations().at(0), std::chrono::seconds(2));
    settle();
    // Once settled, no new sleep may start within 200 ms; a new call would mean the idle
    // connection is polled.
    const auto callsWhenIdle = quiet.calls();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(quiet.calls(), callsWhenIdle) << "an idle connection is polled";
    expectOnlyChanges(first->all());

    // A second observer replaces the first.
    auto second = std::make_shared<Reports>();
    dialled->observeSelectedPath([second](const TransportPathSelection& s) { second->record(s); });
    // The count is taken after the replacement; it is compared at the end to show the first
    // observer got nothing more.
    const auto firstCount = first->count();
    ASSERT_TRUE(waitUntil([&] { return second->count() == 1; }));
    EXPECT_EQ(second->all()[0].path, SelectedTransportPath::direct);
    ASSERT_TRUE(waitUntil([&] { return quiet.waiting() >= 1; }));

    // The connection goes away on the host's side: one report of an unknown path, no time, while
    // the quiet time of the last report has not ended.
    accepted.reset();
    host->close();
    // The 10-second limit leaves room for the transport to notice the drop; a report at the
    // 2-second quiet time would fail here.
    ASSERT_TRUE(waitUntil([&] { return second->all().back().path == SelectedTransportPath::unknown; }, 10s))
        << "the change waited for a poll";
    const auto afterDrop = second->all();
    EXPECT_FALSE(afterDrop.back().rttMilliseconds.has_value());
    settle();
    // After the quiet times settle, the drop was the last report.
    EXPECT_EQ(second->count(), afterDrop.size());
    EXPECT_EQ(first->count(), firstCount);
    expectOnlyChanges(second->all());

    // close(): nothing sleeps and nothing more is reported.
    const auto beforeClose = second->count();
    // Registering again sends one report at once and starts a quiet time, which the close below
    // must end within 2 seconds.
    dialled->observeSelectedPath([second](const TransportPathSelection& s) { second->record(s); });
    ASSERT_TRUE(waitUntil([&] { return second->count() == beforeClose + 1 && quiet.waiting() >= 1; }));
    dialled->close();
    EXPECT_TRUE(waitUntil([&] { return quiet.waiting() == 0; }, 2s)) << "the quiet time outlives close()";
    // close() lets no report through after the one from registering.
    EXPECT_EQ(second->count(), beforeClose + 1);

    // A closed stream reports nothing.
    auto late = std::make_shared<Reports>();
    // An observer set on a closed stream gets no report within 20 ms and starts no quiet time.
    dialled->observeSelectedPath([late](const TransportPathSelection& s) { late->record(s); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(late->count(), 0u);
    EXPECT_EQ(quiet.waiting(), 0u);
}

} // namespace
