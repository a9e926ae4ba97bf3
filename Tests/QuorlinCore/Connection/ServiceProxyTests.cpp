/*
 * Drives ServiceProxy against a local WebTestServer and checks the frames it hands to onFrame.
 * Each test builds a proxy, starts it, pumps the EventLoop until enough frames arrive, then stops
 * it. HTTP addresses give an htmlSnapshot followed by a "connected" state. WebSocket addresses
 * give the state first, then one wsText frame per message. Each failure seen here gives one error
 * frame carrying a serviceTexts message. Further tests check that a stop right after start opens
 * nothing, that input reaches only a live socket, that backpressure keeps messages in the network,
 * and that the proxy is destroyed on the main executor while its network runs on a pool.
 */
#include "QuorlinCore/Connection/ServiceProxy.hpp"

#include "QuorlinCore/Async/TaskRuntime.hpp"

#include "QuorlinCore/Connection/EventLoop.hpp"
#include "QuorlinCore/Connection/ServiceTexts.hpp"
#include "Support/SshServer.hpp"
#include "Support/WebTestServer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
using support::EventLoop;
using support::WebTestServer;

// Copies the frame bytes into a std::string so that EXPECT_EQ compares them and prints readable
// text.
std::string text(const Bytes& data) {
    return std::string(asText(data));
}

} // namespace

// gtest calls PrintTo to show a ServiceFrame in failure messages. It sits outside the unnamed
// namespace so that argument-dependent lookup from ServiceFrame can reach it. Data is cut to 200
// characters so that an 8 MiB page does not flood the log.
void PrintTo(const ServiceFrame& frame, std::ostream* out) {
    *out << rawValue(frame.kind) << " \"" << asText(frame.data).substr(0, 200) << "\" url "
         << frame.url.value_or("none");
}

namespace {

// Every test gets a fresh loop, server and session id. Proxies built through makeProxy append to
// the shared frames vector, so frames from several proxies in one test interleave there in arrival
// order.
class ServiceProxyTest : public ::testing::Test {
protected:
    // Hands the proxy loop.main for its callbacks and loop.tasks for its network work. Frames
    // collect in the fixture until a caller clears them.
    std::shared_ptr<ServiceProxy> makeProxy(ConnectionConfig connection) {
        const RemoteHostConfig host{Uuid::random(), "studio", true, std::move(connection), std::nullopt};
        auto proxy = ServiceProxy::create(sessionID, host, {loop.main, loop.tasks.get_executor()});
        proxy->onFrame = [this](const ServiceFrame& frame) { frames.push_back(frame); };
        return proxy;
    }

    // Runs a proxy to its first `count` frames.
    std::vector<ServiceFrame> framesOf(ConnectionConfig connection, std::size_t count) {
        // Cleared because the case loops call framesOf repeatedly on the same fixture.
        frames.clear();
        auto proxy = makeProxy(std::move(connection));
        proxy->start();
        // EXPECT rather than ASSERT, so the proxy is still stopped and the caller's size check
        // reports what did arrive. The quiet 50 ms that follows lets any extra frame show up and
        // fail that check.
        EXPECT_TRUE(loop.pumpUntil([&] { return frames.size() >= count; }));
        // Nothing more comes.
        loop.pumpUntil([] { return false; }, 50ms);
        // Stopped before returning, so the next case starts with no live proxy against the shared
        // server.
        proxy->stop();
        return frames;
    }

    // The expected shape of every failure: the failure text as bytes and no url.
    ServiceFrame error(std::string_view failure) const {
        return {sessionID, ServiceFrameKind::error, toBytes(failure), std::nullopt};
    }

    // Headers start empty. The redirect test adds Location itself.
    static WebTestServer::Response page(unsigned status, std::string body) {
        WebTestServer::Response response;
        response.status = status;
        response.body = std::move(body);
        return response;
    }

    EventLoop loop;
    WebTestServer web;
    Uuid sessionID = Uuid::random();
    std::vector<ServiceFrame> frames;
};

// A 404 page is still delivered as a snapshot. Both connection kinds give identical frames, with
// the configured address as url. The tunnel's ssh spec names a host that is never reached, yet the
// page still comes from the local server.
TEST_F(ServiceProxyTest, AnHTTPPageBecomesASnapshotWhateverItsStatus) {
    web.setHandler([](const WebTestServer::Request& request) {
        return page(404, "<html><body>missing " + request.target + "</body></html>");
    });
    // The handler echoes the request target, so the body proves the path and query arrive
    // unchanged.
    const std::string address = web.httpURL("/status?verbose=1");
    for (const auto& connection :
         {ConnectionConfig::directHTTP(address),
          ConnectionConfig::sshTunnelToHTTP({"unused.example", std::nullopt, 1, 1}, address)}) {
        const auto got = framesOf(connection, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0],
                  (ServiceFrame{sessionID, ServiceFrameKind::htmlSnapshot,
                                toBytes("<html><body>missing /status?verbose=1</body></html>"), address}));
        EXPECT_EQ(got[1], (ServiceFrame{sessionID, ServiceFrameKind::state, toBytes("connected"), address}));
    }
}

TEST_F(ServiceProxyTest, HTTPFailuresBecomeOneErrorFrame) {
    struct Case {
        const char* name;
        std::function<void(WebTestServer&)> arrange;
        std::string address;
        std::string_view failure;
    };
    // A loopback port with nothing listening, for the "no listener" case.
    const std::string closedPort = "http://127.0.0.1:" + std::to_string(support::freeLoopbackPort()) + "/";
    const Case cases[] = {
        {"server error", [](WebTestServer& s) { s.setHandler([](auto&) { return page(503, "busy"); }); },
         web.httpURL(), serviceTexts::httpProbeFailed},
        {"not HTTP", [](WebTestServer& s) { s.setBehaviour(WebTestServer::Behaviour::garbage); },
         web.httpURL(), serviceTexts::httpProbeFailed},
        {"no listener", [](WebTestServer&) {}, closedPort, serviceTexts::cannotConnect},
        {"hung up", [](WebTestServer& s) { s.setBehaviour(WebTestServer::Behaviour::hangUp); }, web.httpURL(),
         serviceTexts::connectionLost},
        {"empty address", [](WebTestServer&) {}, "", serviceTexts::invalidServiceURL},
        {"malformed address", [](WebTestServer&) {}, "http://[::1/", serviceTexts::invalidServiceURL},
        {"port out of range", [](WebTestServer&) {}, "http://127.0.0.1:70000/",
         serviceTexts::invalidServiceURL},
        {"relative address", [](WebTestServer&) {}, "status", serviceTexts::unsupportedURL},
        {"other scheme", [](WebTestServer&) {}, "ftp://127.0.0.1/", serviceTexts::unsupportedURL},
        {"page too large",
         [](WebTestServer& s) {
             // One byte beyond 8 MiB (8,388,609 bytes) is enough to give pageTooLarge.
             s.setHandler([](auto&) { return page(200, std::string(8 * 1024 * 1024 + 1, 'x')); });
         },
         web.httpURL(), serviceTexts::pageTooLarge},
    };
    for (const auto& c : cases) {
        // Behaviour persists on the server, so each case first returns it to answer before its own
        // arrange. Handlers persist too, but each case that reads one sets its own.
        web.setBehaviour(WebTestServer::Behaviour::answer);
        c.arrange(web);
        const auto got = framesOf(ConnectionConfig::directHTTP(c.address), 1);
        EXPECT_EQ(got, std::vector<ServiceFrame>{error(c.failure)}) << c.name;
    }
}

TEST_F(ServiceProxyTest, RedirectsAreFollowedAndTheConfiguredAddressIsKept) {
    web.setHandler([](const WebTestServer::Request& request) {
        // Trace: /start gets 302 to /old, /old gets 302 to /new, and /new answers 200 "moved
        // here". That makes two hops.
        if (request.target == "/new")
            return page(200, "moved here");
        auto moved = page(302, "");
        moved.headers.emplace_back("Location", request.target == "/old" ? "/new" : "/old");
        return moved;
    });
    const auto got = framesOf(ConnectionConfig::directHTTP(web.httpURL("/start")), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(text(got[0].data), "moved here");
    // The frame's url stays the configured /start, not the final /new.
    EXPECT_EQ(got[0].url, web.httpURL("/start"));

    // A loop of redirects ends.
    web.setHandler([](const WebTestServer::Request&) {
        // Every target, /again included, redirects to /again, so the chain never ends and
        // tooManyRedirects is the only frame.
        auto moved = page(301, "");
        moved.headers.emplace_back("Location", "/again");
        return moved;
    });
    EXPECT_EQ(framesOf(ConnectionConfig::directHTTP(web.httpURL("/")), 1),
              std::vector<ServiceFrame>{error(serviceTexts::tooManyRedirects)});
}

TEST_F(ServiceProxyTest, ConnectionsWithoutAServiceAreRefused) {
    // Neither connection carries a service address, so both are refused at once.
    for (const auto& connection : {ConnectionConfig::local(), ConnectionConfig::sshPTY("pty.example")}) {
        EXPECT_EQ(framesOf(connection, 1),
                  std::vector<ServiceFrame>{error(serviceTexts::unsupportedConnection)});
    }
    // An empty WebSocket address is refused with its own text, not the HTTP one.
    EXPECT_EQ(framesOf(ConnectionConfig::directWS(""), 1),
              std::vector<ServiceFrame>{error(serviceTexts::invalidWebSocketURL)});
}

// The load may still complete on the network side after stop. The 200 ms pump gives it time to,
// and no frame of it may reach onFrame.
TEST_F(ServiceProxyTest, FramesOfALoadThatEndsAfterStopAreDropped) {
    web.setHandler([](auto&) { return page(200, "late"); });
    auto proxy = makeProxy(ConnectionConfig::directHTTP(web.httpURL()));
    proxy->start();
    proxy->stop();
    loop.pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(frames.empty());
}

// The server's counters accumulate over all three cases, so an open or request in any case fails
// every later check too.
TEST_F(ServiceProxyTest, NothingOpensAfterAStopThatCameFirst) {
    const std::string address = web.webSocketURL();
    for (const auto& connection :
         {ConnectionConfig::directWS(address),
          ConnectionConfig::sshTunnelToWS({"unused.example", std::nullopt, 1, 1}, address),
          ConnectionConfig::directHTTP(web.httpURL())}) {
        frames.clear();
        auto proxy = makeProxy(connection);
        proxy->start();
        proxy->stop();
        loop.pumpUntil([] { return false; }, 300ms);
        EXPECT_EQ(web.webSocketCount(), 0u);
        EXPECT_EQ(web.requestCount(), 0u);
        EXPECT_TRUE(frames.empty());
    }
}

TEST_F(ServiceProxyTest, TheProxyIsDestroyedOnTheMainExecutor) {
    // As in the host: the proxy on the main executor, its network on pool threads. Its owner
    // stops it and lets go of it while its load still holds it.
    TaskRuntime pool(2);
    // Whatever the pool's tasks leave for the main executor runs while the pool is still there.
    struct Drain {
        // Declared after pool, so it is destroyed first. About 50 rounds of 2 ms let work posted
        // by pool threads run while the pool still exists.
        ManualMainExecutor& main;
        ~Drain() {
            for (int i = 0; i < 50; ++i) {
                main.runAll();
                std::this_thread::sleep_for(2ms);
            }
        }
    } drain{*loop.main};
    // Per the case names, a silent server keeps the page load in flight when stop comes.
    web.setBehaviour(WebTestServer::Behaviour::silent);
    struct Case {
        const char* name;
        ConnectionConfig connection;
        // 0 lets the WebSocket be stopped before any connection. 1 waits until the page request
        // has reached the server.
        std::size_t requestsBeforeStop;
    };
    const Case cases[] = {
        {"a WebSocket stopped before it opened", ConnectionConfig::directWS(web.webSocketURL()), 0},
        {"a page stopped while it loads", ConnectionConfig::directHTTP(web.httpURL()), 1},
    };
    // Runs only the main executor, for up to 2500 rounds of about 2 ms each. The pool threads
    // progress on their own.
    const auto pumpMain = [&](auto done) {
        for (int i = 0; i < 2500 && !done(); ++i) {
            loop.main->runAll();
            std::this_thread::sleep_for(2ms);
        }
        return done();
    };
    for (const auto& c : cases) {
        // Its callback goes with it, and tells where.
        struct Witness {
            // The destructor may run on a pool thread while the test thread reads, hence the lock.
            std::mutex mutex;
            std::optional<std::thread::id> destroyedOn;
        };
        struct Callback {
            explicit Callback(std::shared_ptr<Witness> w) : witness(std::move(w)) {}
            // Not copyable, so the one Callback lives in the shared_ptr and its destructor runs
            // exactly once.
            Callback(const Callback&) = delete;
            Callback& operator=(const Callback&) = delete;
            ~Callback() {
                std::lock_guard lock(witness->mutex);
                witness->destroyedOn = std::this_thread::get_id();
            }
            const std::shared_ptr<Witness> witness;
        };
        const auto witness = std::make_shared<Witness>();
        const RemoteHostConfig host{Uuid::random(), "studio", true, c.connection, std::nullopt};
        auto proxy = ServiceProxy::create(sessionID, host, {loop.main, pool.executor()});
        // The captured shared_ptr is the Callback's only owner. Its destructor therefore runs when
        // the last copy of this lambda goes, recording which thread released onFrame.
        proxy->onFrame = [callback = std::make_shared<Callback>(witness)](const ServiceFrame&) {};
        proxy->start();
        ASSERT_TRUE(pumpMain([&] { return web.requestCount() >= c.requestsBeforeStop; })) << c.name;
        proxy->stop();
        // The test lets go while the in-flight work may still hold the proxy, so destruction can
        // come later from that work.
        proxy.reset();
        ASSERT_TRUE(pumpMain([&] {
            std::lock_guard lock(witness->mutex);
            return witness->destroyedOn.has_value();
        })) << c.name;
        // The main executor is pumped on this thread, so equality means destruction was routed
        // through it.
        EXPECT_EQ(witness->destroyedOn, std::this_thread::get_id()) << c.name;
    }
    // The silent server accepted no WebSocket in either case, so stop won over the pending open.
    EXPECT_EQ(web.webSocketCount(), 0u);
}

TEST_F(ServiceProxyTest, AWebSocketStreamsBothWays) {
    // The middle message is binary and holds a NUL and 0xff. It still arrives as wsText with its
    // five bytes intact.
    web.setGreeting({{true, "first"}, {false, std::string("bin\0\xff", 5)}, {true, "third"}});
    const std::string address = web.webSocketURL("/events");
    // Tunnel config whose ssh host is never contacted in this test; the socket still reaches the
    // local server.
    auto proxy = makeProxy(ConnectionConfig::sshTunnelToWS({"unused.example", std::nullopt, 1, 1}, address));
    proxy->start();
    ASSERT_TRUE(loop.pumpUntil([&] { return frames.size() >= 4; }));
    // The state frame with the address comes first. Message frames carry no url.
    const std::vector<ServiceFrame> expected{
        {sessionID, ServiceFrameKind::state, toBytes("connected"), address},
        {sessionID, ServiceFrameKind::wsText, toBytes("first"), std::nullopt},
        {sessionID, ServiceFrameKind::wsText, toBytes(std::string_view("bin\0\xff", 5)), std::nullopt},
        {sessionID, ServiceFrameKind::wsText, toBytes("third"), std::nullopt},
    };
    EXPECT_EQ(frames, expected);

    // Covers JSON escaping: quote, backslash, slash, newline and tab, non-ASCII up to a four-byte
    // emoji, an embedded NUL, and empty text.
    const std::vector<std::string> inputs{"plain",
                                          "quote \" backslash \\ slash /",
                                          "line\nbreak\ttab",
                                          "gr\u00FC\u00DFe \u4E16\u754C \U0001F600",
                                          std::string("nul\0byte", 8),
                                          ""};
    for (const auto& input : inputs)
        proxy->sendInput(input);
    ASSERT_TRUE(loop.pumpUntil([&] { return web.received().size() >= inputs.size(); }));
    const auto received = web.received();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_TRUE(received[i].text);
        // Each input goes out as one text message, in the order sent, exactly as inputMessage
        // builds it.
        EXPECT_EQ(received[i].data, ServiceProxy::inputMessage(inputs[i]));
        // The exact shape: three members in this order, no white space.
        EXPECT_EQ(received[i].data.rfind(R"({"type":"message","text":")", 0), 0u) << received[i].data;
        EXPECT_TRUE(received[i].data.ends_with(R"(","source":"quorlin"})")) << received[i].data;
        // Parsing back yields the original text, so the escaping round-trips, NUL included.
        EXPECT_EQ(nlohmann::json::parse(received[i].data)["text"], inputs[i]);
    }

    web.send({true, "later"});
    ASSERT_TRUE(loop.pumpUntil([&] { return frames.size() >= 5; }));
    EXPECT_EQ(frames.back(),
              (ServiceFrame{sessionID, ServiceFrameKind::wsText, toBytes("later"), std::nullopt}));
    proxy->stop();
}

TEST_F(ServiceProxyTest, AChattyServiceWaitsInTheNetworkNotInTheHost) {
    // 80 MiB: far more than the socket buffers of both ends hold.
    constexpr std::size_t count = 320;
    // 320 messages of 262,144 bytes each.
    constexpr std::size_t size = 256 * 1024;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    auto proxy = makeProxy(ConnectionConfig::directWS(web.webSocketURL()));
    // Replaces the fixture's handler: non-text frames are still kept, while messages are only
    // counted, so 80 MiB is never stored.
    proxy->onFrame = [&](const ServiceFrame& frame) {
        if (frame.kind != ServiceFrameKind::wsText)
            return frames.push_back(frame);
        ++messages;
        bytes += frame.data.size();
    };
    proxy->start();
    // Sending starts only once the socket is open and its state frame has been handed over.
    ASSERT_TRUE(loop.pumpUntil([&] { return web.webSocketCount() == 1 && !frames.empty(); }));
    web.sendRepeated({false, std::string(size, 'x')}, count);

    // Only the network side runs while the main executor is busy elsewhere: the host takes one
    // message and waits until it has been handed over; the rest waits in the network.
    std::size_t sent = 0;
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + 20s;
    // Stops once the server has sent nothing for 300 ms, or after 20 s at most.
    while (std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - quietSince < 300ms) {
        // Only the network executor runs here; the main executor is never run. restart is needed
        // because an io_context that ran out of work will not poll again until restarted.
        loop.tasks.poll();
        loop.tasks.restart();
        if (web.sentCount() != sent) {
            sent = web.sentCount();
            quietSince = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(1ms);
    }
    // The server could not send everything, so the proxy stopped reading from the socket.
    EXPECT_LT(web.sentCount(), count);
    // At most one message waits for the main executor, and none has been delivered yet.
    EXPECT_LE(loop.main->pendingCount(), 1u);
    EXPECT_EQ(messages, 0u);

    // Once the main executor takes them, every message arrives.
    ASSERT_TRUE(loop.pumpUntil([&] { return messages == count; }, 60s));
    // 320 × 262,144 = 83,886,080 bytes.
    EXPECT_EQ(bytes, count * size);
    // Only the connected state: the backpressure caused no error.
    EXPECT_EQ(frames.size(), 1u);
    proxy->stop();
}

// Stop closes with code 1001, going away, and adds no frame after the state.
TEST_F(ServiceProxyTest, StopClosesTheWebSocketGoingAwayWithoutAnError) {
    auto proxy = makeProxy(ConnectionConfig::directWS(web.webSocketURL()));
    proxy->start();
    ASSERT_TRUE(loop.pumpUntil([&] { return web.webSocketCount() == 1 && !frames.empty(); }));
    proxy->stop();
    loop.pumpUntil([&] { return !web.closeCodes().empty(); });
    // Exactly one close, so stop closed the socket once.
    EXPECT_EQ(web.closeCodes(), std::vector<std::uint16_t>{1001});
    loop.pumpUntil([] { return false; }, 100ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, ServiceFrameKind::state);
    // A stopped proxy sends nothing.
    proxy->sendInput("after stop");
    loop.pumpUntil([] { return false; }, 100ms);
    // The stopped proxy sent nothing to the server, including the earlier state.
    EXPECT_TRUE(web.received().empty());
}

// The server closes with 1000. The proxy reports closedByService once and then drops input.
TEST_F(ServiceProxyTest, APeerThatClosesGivesOneErrorAndLaterInputGoesNowhere) {
    auto proxy = makeProxy(ConnectionConfig::directWS(web.webSocketURL()));
    proxy->start();
    ASSERT_TRUE(loop.pumpUntil([&] { return web.webSocketCount() == 1; }));
    web.closeWebSockets(1000);
    ASSERT_TRUE(loop.pumpUntil([&] { return frames.size() >= 2; }));
    loop.pumpUntil([] { return false; }, 100ms);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], error(serviceTexts::closedByService));
    proxy->sendInput("into the void");
    loop.pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_TRUE(web.received().empty());
    // A close from the peer does not count as a stop: the proxy still reports running.
    EXPECT_TRUE(proxy->isRunning());
}

// For WebSocket addresses the "connected" state comes before the failure, even when nothing can
// connect.
TEST_F(ServiceProxyTest, WebSocketFailuresArriveAfterTheConnectedState) {
    const std::string closedPort = "ws://127.0.0.1:" + std::to_string(support::freeLoopbackPort()) + "/";
    // 1,048,577 bytes: one byte beyond 1 MiB, enough for messageTooLarge.
    web.setGreeting({{true, std::string(1024 * 1024 + 1, 'x')}});
    const std::pair<std::string, std::string_view> cases[] = {
        {closedPort, serviceTexts::cannotConnect},
        {"http://127.0.0.1:1/", serviceTexts::unsupportedURL},
        {web.webSocketURL(), serviceTexts::messageTooLarge},
    };
    for (const auto& [address, failure] : cases) {
        const auto got = framesOf(ConnectionConfig::directWS(address), 2);
        ASSERT_EQ(got.size(), 2u) << address;
        EXPECT_EQ(got[0], (ServiceFrame{sessionID, ServiceFrameKind::state, toBytes("connected"), address}));
        EXPECT_EQ(got[1], error(failure)) << address;
    }
}

TEST_F(ServiceProxyTest, InputOnlyGoesToARunningWebSocket) {
    // An HTTP session has no socket to send to.
    auto http = makeProxy(ConnectionConfig::directHTTP(web.httpURL()));
    http->start();
    http->sendInput("to a page");
    ASSERT_TRUE(loop.pumpUntil([&] { return frames.size() >= 2; }));
    http->sendInput("to a page, later");

    // Input before the socket exists is dropped; input after it is sent.
    auto ws = makeProxy(ConnectionConfig::directWS(web.webSocketURL()));
    ws->start();
    // Sent before the socket is open, so it is dropped.
    ws->sendInput("too early");
    // Two frames from the page proxy plus the WebSocket proxy's state.
    ASSERT_TRUE(loop.pumpUntil([&] { return frames.size() >= 3; }));
    ws->sendInput("in time");
    ASSERT_TRUE(loop.pumpUntil([&] { return !web.received().empty(); }));
    loop.pumpUntil([] { return false; }, 100ms);
    const auto received = web.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, ServiceProxy::inputMessage("in time"));
    ws->stop();
}

// Only the frame kind and the missing url are pinned; the error text is not.
TEST_F(ServiceProxyTest, ASecureLoadFailsCleanlyWithoutTLSOnTheOtherSide) {
    // The test server speaks no TLS: the handshake cannot succeed.
    const auto got =
        framesOf(ConnectionConfig::directHTTP("https://127.0.0.1:" + std::to_string(web.port()) + "/"), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ServiceFrameKind::error);
    EXPECT_EQ(got[0].url, std::nullopt);
}

TEST_F(ServiceProxyTest, WorksWithItsNetworkOnAThreadPool) {
    // As in the host: the proxy on the main executor, its network on pool threads.
    TaskRuntime pool(2);
    web.setGreeting({{true, "hello"}});
    const RemoteHostConfig host{Uuid::random(), "studio", true,
                                ConnectionConfig::directWS(web.webSocketURL()), std::nullopt};
    // Same split as the host: callbacks on loop.main, network on the pool.
    auto proxy = ServiceProxy::create(sessionID, host, {loop.main, pool.executor()});
    proxy->onFrame = [this](const ServiceFrame& frame) { frames.push_back(frame); };
    const auto pumpMain = [&](auto done) {
        for (int i = 0; i < 2500 && !done(); ++i) {
            loop.main->runAll();
            std::this_thread::sleep_for(2ms);
        }
        return done();
    };
    proxy->start();
    ASSERT_TRUE(pumpMain([&] { return frames.size() >= 2; }));
    // frames[0] is the connected state, so the greeting is frames[1].
    EXPECT_EQ(text(frames[1].data), "hello");
    for (int i = 0; i < 20; ++i)
        proxy->sendInput("input " + std::to_string(i));
    ASSERT_TRUE(pumpMain([&] { return web.received().size() >= 20; }));
    // Order holds across pool threads: the 20th received is input 19.
    EXPECT_EQ(web.received()[19].data, ServiceProxy::inputMessage("input 19"));
    proxy->stop();
    ASSERT_TRUE(pumpMain([&] { return !web.closeCodes().empty(); }));
    EXPECT_EQ(web.closeCodes(), std::vector<std::uint16_t>{1001});
    // Tasks posted to main while the proxy goes are run before the fixture's loop is destroyed.
    proxy.reset();
    loop.main->runAll();
}

} // namespace
} // namespace quorlin
