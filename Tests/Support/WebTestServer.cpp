#include "Support/WebTestServer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace quorlin::support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing, so the coroutines check failures as values.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A queued request to send a close frame with this status code.
struct CloseRequest {
    std::uint16_t code;
};

// Sends `count` copies of message as separate WebSocket messages from one queue item.
struct Repeated {
    WebTestServer::Message message;
    std::size_t count;
    // Each copy begins with its index in ten decimal digits.
    bool numbered = false;
};

// One WebSocket connection; touched only on the server's thread. Beast allows one write at a
// time, so sends and closes queue up behind each other.
struct Session : std::enable_shared_from_this<Session> {
    // Takes over the accepted TCP stream; the handshake is done later by async_accept.
    explicit Session(beast::tcp_stream&& stream) : ws(std::move(stream)) {}

    // Starts a drain only when none runs; a running drain picks the item up from the queue.
    // shared_from_this keeps the session alive until the drain ends, even after serveWebSocket has
    // let it go.
    void enqueue(std::variant<WebTestServer::Message, Repeated, CloseRequest> item) {
        outbox.push_back(std::move(item));
        if (writing)
            return;
        writing = true;
        asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
    }

    // Writes items in queue order. A failed write or a close frame ends the drain, and everything
    // still queued is discarded, so nothing queued after a close is written; writing is reset so
    // that a later enqueue starts a new drain.
    static asio::awaitable<void> drain(std::shared_ptr<Session> self) {
        while (!self->outbox.empty()) {
            auto item = std::move(self->outbox.front());
            self->outbox.pop_front();
            if (auto* message = std::get_if<WebTestServer::Message>(&item)) {
                if (!co_await write(self, *message))
                    break;
            } else if (auto* repeated = std::get_if<Repeated>(&item)) {
                bool written = true;
                for (std::size_t i = 0; written && i < repeated->count; ++i) {
                    // The item is this drain's own copy, so its data can be overwritten for each
                    // copy: for i = 42 the first ten bytes become "0000000042". sendNumbered makes
                    // data at least ten bytes long.
                    if (repeated->numbered) {
                        const auto index = std::to_string(i);
                        auto& data = repeated->message.data;
                        std::fill_n(data.begin(), 10, '0');
                        std::copy(index.begin(), index.end(),
                                  data.begin() + static_cast<std::ptrdiff_t>(10 - index.size()));
                    }
                    written = co_await write(self, repeated->message);
                }
                if (!written)
                    break;
            } else {
                (void)co_await self->ws.async_close(std::get<CloseRequest>(item).code, useTuple);
                break;
            }
        }
        self->outbox.clear();
        self->writing = false;
    }

    static asio::awaitable<bool> write(const std::shared_ptr<Session>& self,
                                       const WebTestServer::Message& message) {
        // The frame type is set per message, so text and binary messages can be mixed in one
        // queue.
        self->ws.text(message.text);
        auto [error, written] = co_await self->ws.async_write(asio::buffer(message.data), useTuple);
        if (error)
            co_return false;
        // onSent counts each fully written message, each copy of a Repeated included.
        if (self->onSent)
            self->onSent();
        co_return true;
    }

    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::variant<WebTestServer::Message, Repeated, CloseRequest>> outbox;
    bool writing = false;
    // Set by serveWebSocket to raise State::sent.
    std::function<void()> onSent;
};

} // namespace

// Everything the server thread and the test's thread share, kept alive by the WebTestServer until
// after the thread is joined.
struct WebTestServer::State {
    // Declared first so that it goes last: the coroutines it destroys own sockets of its own.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex; // guards the fields below it
    mutable std::condition_variable changed;
    Handler handler;
    // Read by serve at the start of each connection.
    Behaviour behaviour = Behaviour::answer;
    // Messages sent to each WebSocket right after its handshake.
    std::vector<Message> greeting;
    // Plain HTTP requests in arrival order; WebSocket upgrades are not recorded here.
    std::vector<Request> requests;
    // Handshakes completed so far; it does not drop when sockets close.
    std::size_t webSockets = 0;
    std::vector<Message> received;
    std::vector<std::uint16_t> closeCodes;
    // Messages fully written, counted over all sessions.
    std::size_t sent = 0;

    // The server's thread only.
    std::vector<std::shared_ptr<Session>> sessions;

    // Notifies after unlocking, so woken waiters do not block on the mutex at once.
    template <class F> void update(F&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // The predicate is checked under the mutex; true when it held before the timeout.
    template <class Ready> bool waitFor(std::chrono::milliseconds timeout, Ready ready) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, ready);
    }

    // Each connection is served by its own coroutine, so a silent connection never stalls the next
    // accept. The loop ends at the first accept error.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(useTuple);
            if (error)
                co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // Behaviour and handler are copied at connect time, so a change made while a request is in
        // flight applies only to later connections, and the handler runs outside the lock.
        Behaviour now;
        Handler answer;
        {
            std::lock_guard lock(mutex);
            now = behaviour;
            answer = handler;
        }
        // hangUp closes the socket, as it goes out of scope, before anything is read, WebSocket or
        // not.
        if (now == Behaviour::hangUp)
            co_return;

        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [readError, readBytes] = co_await http::async_read(stream, buffer, request, useTuple);
        if (readError)
            co_return;
        // Upgrades skip the behaviour switch, so silent and garbage affect plain HTTP only.
        if (websocket::is_upgrade(request)) {
            co_await serveWebSocket(std::move(stream), std::move(request));
            co_return;
        }
        update([&] {
            requests.push_back({std::string(request.method_string()), std::string(request.target())});
        });

        switch (now) {
        case Behaviour::silent: {
            // A timer at the latest time point never fires, so the connection is held open
            // unanswered until the io_context stops.
            asio::steady_timer forever(io, asio::steady_timer::time_point::max());
            co_await forever.async_wait(useTuple);
            co_return;
        }
        case Behaviour::garbage: {
            // Bytes that are not an HTTP response, so a client's handling of a malformed answer
            // can be tested.
            static constexpr std::string_view junk = "this is no HTTP answer\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(junk), useTuple);
            break;
        }
        default: {
            // The handler sees the method and target, such as {"GET", "/status?x=1"}; its status,
            // content type, extra headers and body make the response.
            const Response r = answer({std::string(request.method_string()), std::string(request.target())});
            http::response<http::string_body> response;
            response.version(request.version());
            response.result(r.status);
            response.set(http::field::content_type, r.contentType);
            for (const auto& [name, value] : r.headers)
                response.set(name, value);
            response.body() = r.body;
            // Sends Connection: close; prepare_payload then adds the Content-Length of the body.
            response.keep_alive(false);
            response.prepare_payload();
            co_await http::async_write(stream, response, useTuple);
            break;
        }
        }
        beast::error_code ignored;
        // Shutting down the sending side after the answer lets the client see end-of-stream; the
        // socket closes when stream goes out of scope.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> serveWebSocket(beast::tcp_stream stream, http::request<http::string_body> request) {
        // The WebSocket stream keeps its own time; the TCP stream's would cut it off.
        stream.expires_never();
        auto session = std::make_shared<Session>(std::move(stream));
        // Captures State by pointer; State outlives the io thread, so the pointer stays valid for
        // every call.
        session->onSent = [this] { update([&] { ++sent; }); };
        // The request serve already read completes the handshake.
        auto [acceptError] = co_await session->ws.async_accept(request, useTuple);
        if (acceptError)
            co_return;
        std::vector<Message> hello;
        update([&] {
            ++webSockets;
            // The greeting is copied under the lock and queued before the first read, so it
            // precedes every later send to this socket.
            hello = greeting;
        });
        // Registered only after a successful handshake, so sends and closes reach only sockets
        // that are open.
        sessions.push_back(session);
        for (auto& message : hello)
            session->enqueue(std::move(message));

        beast::flat_buffer buffer;
        for (;;) {
            auto [error, bytes] = co_await session->ws.async_read(buffer, useTuple);
            if (error) {
                // Only a close frame from the peer records a code; a dropped connection records
                // none.
                if (error == websocket::error::closed) {
                    update([&] { closeCodes.push_back(session->ws.reason().code); });
                }
                break;
            }
            Message message{session->ws.got_text(), beast::buffers_to_string(buffer.data())};
            // Emptying the buffer keeps each message separate from the next.
            buffer.consume(buffer.size());
            update([&] { received.push_back(std::move(message)); });
        }
        // Later sends skip this session; a running drain keeps it alive until the drain ends.
        std::erase(sessions, session);
    }
};

// The default handler answers every request with a small HTML page. A port of 0 lets the system
// choose one, which port() then reports.
WebTestServer::WebTestServer(std::uint16_t port) : state_(std::make_unique<State>()) {
    state_->handler = [](const Request&) {
        Response page;
        page.body = "<html><body>test page</body></html>";
        return page;
    };
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    state_->acceptor.open(endpoint.protocol());
    // reuse_address lets a server bind a port that an earlier one used while its old connections
    // linger.
    state_->acceptor.set_option(asio::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // The accept loop is queued before the thread starts, so io.run has work and does not return
    // at once.
    asio::co_spawn(state_->io, state_->acceptLoop(), asio::detached);
    // The thread gets a raw pointer; the destructor joins it before state_ is freed.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

WebTestServer::~WebTestServer() {
    // Stopping abandons the pending coroutines; they are destroyed with io, which State destroys
    // last.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t WebTestServer::port() const {
    // The bound port, which is the chosen one when constructed with 0.
    return state_->acceptor.local_endpoint().port();
}

std::string WebTestServer::httpURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string WebTestServer::webSocketURL(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

void WebTestServer::setHandler(Handler handler) {
    // Takes effect for connections accepted afterwards.
    state_->update([&] { state_->handler = std::move(handler); });
}

void WebTestServer::setBehaviour(Behaviour behaviour) {
    state_->update([&] { state_->behaviour = behaviour; });
}

void WebTestServer::setGreeting(std::vector<Message> messages) {
    state_->update([&] { state_->greeting = std::move(messages); });
}

std::size_t WebTestServer::requestCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

std::vector<WebTestServer::Request> WebTestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t WebTestServer::webSocketCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->webSockets;
}

bool WebTestServer::waitForWebSockets(std::size_t count, std::chrono::milliseconds timeout) const {
    return state_->waitFor(timeout, [&] { return state_->webSockets >= count; });
}

void WebTestServer::send(const Message& message) {
    // Posted because sessions belong to the server thread; the message is copied into the task,
    // and only sessions open when it runs receive it.
    asio::post(state_->io, [state = state_.get(), message] {
        for (const auto& session : state->sessions)
            session->enqueue(message);
    });
}

void WebTestServer::sendRepeated(const Message& message, std::size_t count) {
    asio::post(state_->io, [state = state_.get(), message, count] {
        for (const auto& session : state->sessions)
            session->enqueue(Repeated{message, count});
    });
}

void WebTestServer::sendNumbered(std::size_t size, std::size_t count) {
    // The data is at least ten bytes so that the index fits: size 4 still gives ten-byte messages
    // that hold only the index.
    Message message{true, std::string(std::max<std::size_t>(size, 10), 'x')};
    asio::post(state_->io, [state = state_.get(), message, count] {
        for (const auto& session : state->sessions)
            session->enqueue(Repeated{message, count, true});
    });
}

std::size_t WebTestServer::sentCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

void WebTestServer::closeWebSockets(std::uint16_t code) {
    // Queued behind earlier sends, so those are written before the close frame.
    asio::post(state_->io, [state = state_.get(), code] {
        for (const auto& session : state->sessions)
            session->enqueue(CloseRequest{code});
    });
}

void WebTestServer::dropWebSockets() {
    // Closes the TCP socket at once, bypassing the queue and the close handshake, as a lost
    // connection would; no close code is recorded.
    asio::post(state_->io, [state = state_.get()] {
        for (const auto& session : state->sessions) {
            beast::error_code ignored;
            beast::get_lowest_layer(session->ws).socket().close(ignored);
        }
    });
}

std::vector<WebTestServer::Message> WebTestServer::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

bool WebTestServer::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    // True once at least count messages have arrived in total, not count new ones.
    return state_->waitFor(timeout, [&] { return state_->received.size() >= count; });
}

std::vector<std::uint16_t> WebTestServer::closeCodes() const {
    std::lock_guard lock(state_->mutex);
    return state_->closeCodes;
}

bool WebTestServer::waitForCloseCodes(std::size_t count, std::chrono::milliseconds timeout) const {
    return state_->waitFor(timeout, [&] { return state_->closeCodes.size() >= count; });
}

} // namespace quorlin::support
