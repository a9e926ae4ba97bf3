#include "QuorlinCore/Connection/ServiceProxy.hpp"

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Connection/MainHop.hpp"
#include "QuorlinCore/Connection/PageFetch.hpp"
#include "QuorlinCore/Connection/ServiceTexts.hpp"
#include "QuorlinCore/Connection/ServiceURL.hpp"
#include "QuorlinCore/Connection/WebSocketClient.hpp"

namespace quorlin {

namespace asio = boost::asio;

namespace {

// The WebSocket's close code when the proxy goes away.
constexpr std::uint16_t goingAway = 1001;

} // namespace

std::shared_ptr<ServiceProxy> ServiceProxy::create(Uuid id, const RemoteHostConfig& host,
                                                   Environment environment) {
    return std::shared_ptr<ServiceProxy>(new ServiceProxy(id, host, std::move(environment)));
}

ServiceProxy::ServiceProxy(Uuid id, const RemoteHostConfig& host, Environment environment)
    : id_(id), title_(host.name), workingDirectory_(host.name), connection_(host.connection),
      environment_(std::move(environment)) {}

ServiceProxy::~ServiceProxy() {
    receiveTask_.cancel();
    isRunning_ = false;
    releaseReader();
    if (webSocketTask_)
        webSocketTask_->close(goingAway);
}

ServiceFrame ServiceProxy::frame(ServiceFrameKind kind, std::string_view data,
                                 std::optional<std::string> url) const {
    return ServiceFrame{id_, kind, toBytes(data), std::move(url)};
}

void ServiceProxy::emit(const ServiceFrame& frame) {
    if (isRunning_ && onFrame)
        onFrame(frame);
}

void ServiceProxy::emitOnMain(ServiceFrame frame) {
    environment_.main->post([weak = weak_from_this(), frame = std::move(frame)] {
        if (auto self = weak.lock())
            self->emit(frame);
    });
}

void ServiceProxy::start() {
    isRunning_ = true;
    // The task keeps the proxy alive until loading is done, and lets go of it on the main
    // executor: the proxy's owner and callback live there.
    auto body = [self = MainReleased(shared_from_this(), environment_.main)](
                    TaskHandle task) -> asio::awaitable<void> {
        // Stopped before the load began: nothing is fetched.
        if (task.isCancelled())
            co_return;
        co_await self->loadInitialContent();
    };
    loadTask_ = spawnTask(environment_.tasks, std::move(body));
}

asio::awaitable<void> ServiceProxy::loadInitialContent() {
    if (const auto* http = std::get_if<ConnectionConfig::SSHTunnelToHTTP>(&connection_.value)) {
        co_await fetchHTTPSnapshot(http->baseURL);
    } else if (const auto* direct = std::get_if<ConnectionConfig::DirectHTTP>(&connection_.value)) {
        co_await fetchHTTPSnapshot(direct->baseURL);
    } else {
        std::string url;
        if (const auto* ws = std::get_if<ConnectionConfig::SSHTunnelToWS>(&connection_.value))
            url = ws->url;
        if (const auto* ws = std::get_if<ConnectionConfig::DirectWS>(&connection_.value))
            url = ws->url;
        const bool webSocket = std::holds_alternative<ConnectionConfig::SSHTunnelToWS>(connection_.value) ||
                               std::holds_alternative<ConnectionConfig::DirectWS>(connection_.value);
        // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a
        // co_await expression twice.
        auto onMainStep = [self = shared_from_this(), url, webSocket] {
            if (webSocket) {
                self->connectWebSocket(url);
            } else {
                self->emit(
                    self->frame(ServiceFrameKind::error, serviceTexts::unsupportedConnection, std::nullopt));
            }
        };
        co_await onMain(environment_.main, std::move(onMainStep));
    }
}

asio::awaitable<void> ServiceProxy::fetchHTTPSnapshot(std::string baseURL) {
    const auto url = ServiceURL::parse(baseURL);
    if (!url) {
        emitOnMain(frame(ServiceFrameKind::error, serviceTexts::invalidServiceURL, std::nullopt));
        co_return;
    }
    const PageResult page = co_await fetchPage(*url);
    if (!page.status) {
        emitOnMain(frame(ServiceFrameKind::error, page.failure, std::nullopt));
    } else if (*page.status >= 200 && *page.status <= 499) {
        // Whatever its content type: a 404 page is a snapshot like any other.
        emitOnMain(frame(ServiceFrameKind::htmlSnapshot, page.body, baseURL));
        emitOnMain(frame(ServiceFrameKind::state, serviceTexts::connected, baseURL));
    } else {
        emitOnMain(frame(ServiceFrameKind::error, serviceTexts::httpProbeFailed, std::nullopt));
    }
}

void ServiceProxy::connectWebSocket(const std::string& urlString) {
    // A stop that came before this step leaves nothing to open.
    if (!isRunning_)
        return;
    const auto url = ServiceURL::parse(urlString);
    if (!url) {
        emit(frame(ServiceFrameKind::error, serviceTexts::invalidWebSocketURL, std::nullopt));
        return;
    }
    webSocketTask_ = WebSocketClient::open(environment_.tasks, *url);
    // At once, without waiting for the handshake: a failure to connect arrives as the first
    // receive's error.
    emit(frame(ServiceFrameKind::state, serviceTexts::connected, urlString));
    auto body = [weak = weak_from_this(), socket = webSocketTask_,
                 main = environment_.main](TaskHandle self) -> asio::awaitable<void> {
        co_await receiveWebSocketLoop(weak, socket, main, self);
    };
    receiveTask_ = spawnTask(environment_.tasks, std::move(body));
}

asio::awaitable<void> ServiceProxy::receiveWebSocketLoop(std::weak_ptr<ServiceProxy> weak,
                                                         std::shared_ptr<WebSocketClient> socket,
                                                         std::shared_ptr<MainExecutor> main,
                                                         TaskHandle self) {
    while (!self.isCancelled()) {
        auto received = co_await socket->receive();
        if (auto* message = std::get_if<WebSocketClient::Message>(&received)) {
            // The next message is read only once this one has been handed over and the proxy
            // is not held back, so that what a chatty service sends waits in the network, not
            // in the host.
            if (!co_await handOver(weak, main, std::move(message->data)))
                co_return;
            continue;
        }
        // The connection failed or was closed: one error while running, and the loop ends. The
        // socket is neither closed nor reopened here.
        main->post([weak, failure = std::get<std::string>(std::move(received))] {
            if (auto proxy = weak.lock())
                proxy->emit(proxy->frame(ServiceFrameKind::error, failure, std::nullopt));
        });
        co_return;
    }
}

asio::awaitable<bool> ServiceProxy::handOver(std::weak_ptr<ServiceProxy> weak,
                                             std::shared_ptr<MainExecutor> main, std::string data) {
    // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a co_await
    // expression twice.
    auto initiation = [weak = std::move(weak), main = std::move(main),
                       data = std::move(data)](auto handler) mutable {
        auto completion = std::make_shared<PendingCompletion<bool>>(std::move(handler));
        main->post([weak = std::move(weak), completion, data = std::move(data)] {
            const auto proxy = weak.lock();
            if (!proxy) {
                completion->complete({}, false);
                return;
            }
            proxy->emit(proxy->frame(ServiceFrameKind::wsText, data, std::nullopt));
            if (proxy->readingPaused_ && proxy->isRunning_) {
                proxy->heldReader_ = completion;
                return;
            }
            completion->complete({}, proxy->isRunning_);
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, bool)>(std::move(initiation),
                                                                                   asio::use_awaitable);
}

void ServiceProxy::releaseReader() {
    if (auto reader = std::exchange(heldReader_, nullptr))
        reader->complete({}, isRunning_);
}

void ServiceProxy::setReadingPaused(bool paused) {
    readingPaused_ = paused;
    if (!paused)
        releaseReader();
}

std::string ServiceProxy::jsonString(std::string_view text) {
    try {
        return json::dump(Json(std::string(text)));
    } catch (const std::exception&) {
        return "\"\"";
    }
}

std::string ServiceProxy::inputMessage(std::string_view text) {
    // Built as text, not as a JSON object: the service expects the members in this order.
    return R"({"type":"message","text":)" + jsonString(text) + R"(,"source":"quorlin"})";
}

void ServiceProxy::sendInput(const std::string& text) {
    if (!isRunning_)
        return;
    const bool webSocket = std::holds_alternative<ConnectionConfig::SSHTunnelToWS>(connection_.value) ||
                           std::holds_alternative<ConnectionConfig::DirectWS>(connection_.value);
    if (!webSocket)
        return;
    std::string message = inputMessage(text);
    if (!webSocketTask_)
        return;
    webSocketTask_->send(std::move(message));
}

void ServiceProxy::stop() {
    isRunning_ = false;
    releaseReader();
    receiveTask_.cancel();
    receiveTask_ = {};
    if (webSocketTask_) {
        webSocketTask_->close(goingAway);
        webSocketTask_.reset();
    }
    loadTask_.cancel();
}

} // namespace quorlin
