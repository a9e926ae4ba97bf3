// A WebSocket service session held back by its owner: while reading is paused the proxy reads no
// further message, so what the service sends waits in the network; let go, it reads on in order.

#include "QuorlinCore/Connection/ServiceProxy.hpp"

#include "QuorlinCore/Connection/EventLoop.hpp"
#include "Support/WebTestServer.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
using support::EventLoop;
using support::WebTestServer;

TEST(ServiceProxyPause, APausedProxyReadsNothingMoreUntilLetGo) {
    // 40 MiB: far more than the socket buffers of both ends hold.
    constexpr std::size_t count = 640;
    constexpr std::size_t size = 64 * 1024;
    EventLoop loop;
    WebTestServer web;
    const auto sessionID = Uuid::random();
    const RemoteHostConfig host{Uuid::random(), "studio", true,
                                ConnectionConfig::directWS(web.webSocketURL()), std::nullopt};
    auto proxy = ServiceProxy::create(sessionID, host, {loop.main, loop.tasks.get_executor()});
    std::vector<std::string> heads;
    bool connected = false;
    proxy->onFrame = [&](const ServiceFrame& frame) {
        if (frame.kind != ServiceFrameKind::wsText) {
            connected = true;
            return;
        }
        heads.emplace_back(asText(frame.data).substr(0, 10));
        // The owner finds the device backlogged after the third message.
        if (heads.size() == 3)
            proxy->setReadingPaused(true);
    };
    proxy->start();
    ASSERT_TRUE(loop.pumpUntil([&] { return web.webSocketCount() == 1 && connected; }));
    web.sendNumbered(size, count);

    ASSERT_TRUE(loop.pumpUntil([&] { return heads.size() >= 3; }));
    // Held: however long the loop runs, no further message is handed over, and the service
    // soon cannot send any more.
    loop.pumpUntil([] { return false; }, 1s);
    const auto sentWhileHeld = web.sentCount();
    loop.pumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(web.sentCount(), sentWhileHeld);
    EXPECT_EQ(heads.size(), 3u);
    EXPECT_LT(web.sentCount(), count);
    EXPECT_TRUE(proxy->isReadingPaused());

    proxy->setReadingPaused(false);
    ASSERT_TRUE(loop.pumpUntil([&] { return heads.size() == count; }, 60s));
    for (std::size_t i = 0; i < count; ++i) {
        const auto index = std::to_string(i);
        ASSERT_EQ(heads[i], std::string(10 - index.size(), '0') + index);
    }
    proxy->stop();
}

// A proxy stopped while held lets its reader go: nothing more is handed over and the task ends.
TEST(ServiceProxyPause, StoppingAHeldProxyEndsItsReading) {
    EventLoop loop;
    WebTestServer web;
    const RemoteHostConfig host{Uuid::random(), "studio", true,
                                ConnectionConfig::directWS(web.webSocketURL()), std::nullopt};
    auto proxy = ServiceProxy::create(Uuid::random(), host, {loop.main, loop.tasks.get_executor()});
    std::size_t messages = 0;
    proxy->onFrame = [&](const ServiceFrame& frame) {
        if (frame.kind == ServiceFrameKind::wsText)
            ++messages;
    };
    proxy->start();
    ASSERT_TRUE(loop.pumpUntil([&] { return web.webSocketCount() == 1; }));
    proxy->setReadingPaused(true);
    web.sendNumbered(1024, 10);
    ASSERT_TRUE(loop.pumpUntil([&] { return messages == 1; }));
    proxy->stop();
    EXPECT_TRUE(loop.pumpUntil([&] { return !web.closeCodes().empty(); }));
    loop.pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(messages, 1u);
    std::weak_ptr<ServiceProxy> weak = proxy;
    proxy.reset();
    // The reader held nothing of the proxy: it goes at once.
    EXPECT_TRUE(loop.pumpUntil([&] { return weak.expired(); }));
}

} // namespace
} // namespace quorlin
