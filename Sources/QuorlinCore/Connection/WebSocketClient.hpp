#pragma once

#include "QuorlinCore/Connection/ServiceURL.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace quorlin {

// A client WebSocket of a service session (ws or wss; no subprotocols, no extra headers). It
// connects on its own as soon as it is opened, and reads one message for each receive: until
// then, what the service sends waits in the network. Sends and the close are queued behind each
// other, as the protocol needs. Every member may be called from any thread.
class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
public:
    struct Message {
        bool binary = false;
        std::string data;
        bool operator==(const Message&) const = default;
    };
    // A message, or the description of the failure that ended the connection.
    using Received = std::variant<Message, std::string>;

    // Starts connecting to `url` with I/O on `executor`. A failure to connect shows as the
    // first thing received.
    static std::shared_ptr<WebSocketClient> open(const boost::asio::any_io_executor& executor,
                                                 ServiceURL url);

    ~WebSocketClient();

    // The next message; once the connection has failed or closed, that failure, every time.
    // One receiver at a time; cancelling the waiting task cancels the wait.
    boost::asio::awaitable<Received> receive();

    // Queues a text message; it goes out once the connection is open. Dropped when the
    // connection never opens, fails, or is being closed. Reports nothing.
    void send(std::string text);

    // Sends a close frame with `code` after the messages already queued, then ends the
    // connection; messages that arrive after it are dropped. Idempotent.
    void close(std::uint16_t code);

    struct State;

private:
    explicit WebSocketClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace quorlin
