#pragma once

#include "QuorlinRelay/RelaySettings.hpp"
#include "QuorlinRelay/RelayStatistics.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorlin::relay {

class RelayHub;
class StunResponder;

// The relay could not start: the text says in words what it could not do, why, and the way out.
class RelayStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The relay: a WebSocket listener for endpoints and a STUN responder, on one io_context.
// Everything but the constructor, the ports and the counters must be called on that context's
// thread (or before it runs).
class RelayServer {
public:
    // Loads TLS material and binds both sockets; throws RelayStartError when either fails.
    RelayServer(boost::asio::io_context& io, RelaySettings settings);
    ~RelayServer();

    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::optional<std::uint16_t> stunPort() const noexcept { return stunPort_; }
    bool usesTls() const noexcept;
    const RelayStatistics& statistics() const noexcept;

    // Starts accepting connections and STUN requests.
    void start();
    // Stops accepting and closes every connection (code 1000); the context runs out once they end.
    void stop();

private:
    struct Listener;

    std::shared_ptr<RelayHub> hub_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<StunResponder> stun_;
    std::uint16_t port_ = 0;
    std::optional<std::uint16_t> stunPort_;
};

} // namespace quorlin::relay
