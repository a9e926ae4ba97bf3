#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::support {

// A small HTTP and WebSocket server on 127.0.0.1 for tests, on a thread of its own. Plain HTTP
// requests get what the handler answers (one request per connection); a request that asks for
// a WebSocket upgrade becomes a WebSocket session that records what the client sends and lets
// the test send, close or drop. Everything may be called from the test's thread.
class WebTestServer {
public:
    struct Request {
        std::string method;
        std::string target;
    };

    struct Response {
        unsigned status = 200;
        std::string body;
        std::string contentType = "text/html; charset=utf-8";
        // Extra header lines, for example {"Location", "/next"}.
        std::vector<std::pair<std::string, std::string>> headers;
    };

    using Handler = std::function<Response(const Request&)>;

    // How the server treats an HTTP request.
    enum class Behaviour {
        answer,  // the handler's response
        silent,  // reads the request and never answers, keeping the connection open
        garbage, // answers bytes that are no HTTP and closes
        hangUp,  // closes the connection without reading
    };

    struct Message {
        bool text = true;
        std::string data;
        bool operator==(const Message&) const = default;
    };

    // Listens on 127.0.0.1:`port` (0: a free one). The default handler answers 200 with a
    // small page.
    explicit WebTestServer(std::uint16_t port = 0);
    ~WebTestServer();

    WebTestServer(const WebTestServer&) = delete;
    WebTestServer& operator=(const WebTestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string httpURL(const std::string& path = "/") const;
    // "ws://127.0.0.1:<port>" followed by `path`.
    std::string webSocketURL(const std::string& path = "/") const;

    void setHandler(Handler handler);
    void setBehaviour(Behaviour behaviour);
    // Sent to every new WebSocket client right after the handshake, in order.
    void setGreeting(std::vector<Message> messages);

    // HTTP requests read so far (WebSocket handshakes not counted).
    std::size_t requestCount() const;
    std::vector<Request> requests() const;

    // WebSocket sessions: how many completed the handshake so far.
    std::size_t webSocketCount() const;
    bool waitForWebSockets(std::size_t count, std::chrono::milliseconds timeout) const;

    // Sends to every open WebSocket session.
    void send(const Message& message);
    // Sends `message` `count` times to every open session, holding one copy of it.
    void sendRepeated(const Message& message, std::size_t count);
    // Sends `count` text messages of `size` bytes (at least 10) to every open session, the i-th
    // (from 0) beginning with i in ten decimal digits and filled with "x"; one is held at a time.
    void sendNumbered(std::size_t size, std::size_t count);
    // Messages whose write to a client completed (they are in the network), in all sessions.
    std::size_t sentCount() const;
    // Closes every open session with a close frame carrying `code`.
    void closeWebSockets(std::uint16_t code);
    // Drops every open session's connection without a close frame.
    void dropWebSockets();

    // What clients sent, in order of arrival.
    std::vector<Message> received() const;
    bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;

    // The close codes that clients sent, in order of arrival.
    std::vector<std::uint16_t> closeCodes() const;
    bool waitForCloseCodes(std::size_t count, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace quorlin::support
