#pragma once

#include "QuorlinCore/Async/MainExecutor.hpp"
#include "QuorlinCore/Async/PendingCompletion.hpp"
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Messages/ServiceFrame.hpp"
#include "QuorlinCore/Models/RemoteHostConfig.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorlin {

class WebSocketClient;

// One service session: a snapshot of a remote host's web page fetched over HTTP, or a live
// WebSocket whose messages stream to the client and which takes the client's text. Everything
// it fetches or receives becomes a ServiceFrame for `onFrame`. It uses the address configured
// in the host's connection as it is; the tunnel, if any, is the tunnel keeper's business.
//
// Bound to the main executor: every member is called there, `onFrame` runs there and the proxy
// is destroyed there. Network work runs on the task executor. After `stop()` nothing is opened
// and no further frame reaches `onFrame`.
class ServiceProxy : public std::enable_shared_from_this<ServiceProxy> {
public:
    struct Environment {
        // Where the proxy lives; must be the executor its members are called on.
        std::shared_ptr<MainExecutor> main;
        // Where loads and the WebSocket run; must outlive the proxy's network work.
        boost::asio::any_io_executor tasks;
    };

    // `id` is the session id every frame carries; title and working directory are both the
    // host's name.
    static std::shared_ptr<ServiceProxy> create(Uuid id, const RemoteHostConfig& host,
                                                Environment environment);

    // Closes the WebSocket (going away) if it is still open.
    ~ServiceProxy();

    ServiceProxy(const ServiceProxy&) = delete;
    ServiceProxy& operator=(const ServiceProxy&) = delete;

    const Uuid& id() const { return id_; }
    const std::string& title() const { return title_; }
    const std::string& workingDirectory() const { return workingDirectory_; }
    const ConnectionConfig& connection() const { return connection_; }
    bool isRunning() const { return isRunning_; }

    // Where frames go; set before `start()`.
    std::function<void(const ServiceFrame&)> onFrame;

    // Marks the proxy running and starts loading; returns at once.
    void start();

    // Sends `text` to the WebSocket as {"type":"message","text":<text>,"source":"quorlin"}; does
    // nothing for an HTTP session, a stopped proxy or before the socket exists. Reports nothing.
    void sendInput(const std::string& text);

    // Ends the session's network activity (the WebSocket is closed with 1001, a load in flight
    // is abandoned); returns at once and makes no frame.
    void stop();

    // Holds the WebSocket's reading back, or lets it go on. While held, the message being handed
    // over is the last one read: what the service sends meanwhile waits in the network, as it
    // would behind a slow reader. The owner holds it while the device cannot keep up.
    void setReadingPaused(bool paused);
    bool isReadingPaused() const { return readingPaused_; }

    // The message text that `sendInput` sends for `text`.
    static std::string inputMessage(std::string_view text);

private:
    ServiceProxy(Uuid id, const RemoteHostConfig& host, Environment environment);

    boost::asio::awaitable<void> loadInitialContent();
    boost::asio::awaitable<void> fetchHTTPSnapshot(std::string baseURL);
    void connectWebSocket(const std::string& urlString);
    static boost::asio::awaitable<void> receiveWebSocketLoop(std::weak_ptr<ServiceProxy> weak,
                                                             std::shared_ptr<WebSocketClient> socket,
                                                             std::shared_ptr<MainExecutor> main,
                                                             TaskHandle self);
    // Hands a received message over on the main executor; resumes once the proxy may read on,
    // with whether it is still there and running.
    static boost::asio::awaitable<bool> handOver(std::weak_ptr<ServiceProxy> weak,
                                                 std::shared_ptr<MainExecutor> main, std::string data);
    // Lets a reader held back by a pause go on, telling it whether to.
    void releaseReader();
    // `text` as a JSON string literal; an empty one when it cannot be written.
    static std::string jsonString(std::string_view text);

    ServiceFrame frame(ServiceFrameKind kind, std::string_view data, std::optional<std::string> url) const;
    // Hands a frame to `onFrame` now, unless the proxy was stopped. Main executor only.
    void emit(const ServiceFrame& frame);
    // From a task: hands a frame over on the main executor.
    void emitOnMain(ServiceFrame frame);

    const Uuid id_;
    const std::string title_;
    const std::string workingDirectory_;
    const ConnectionConfig connection_;
    std::shared_ptr<WebSocketClient> webSocketTask_;
    TaskHandle receiveTask_;
    TaskHandle loadTask_;
    bool isRunning_ = false;
    bool readingPaused_ = false;
    // The receive loop's hand-over, kept while reading is paused.
    std::shared_ptr<PendingCompletion<bool>> heldReader_;
    const Environment environment_;
};

} // namespace quorlin
