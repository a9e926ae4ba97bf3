#pragma once

#include "QuicTransport/EndpointId.hpp"
#include "QuicTransport/RelayMode.hpp"
#include "QuicTransport/detail/SocketAddress.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quictransport::detail {

// The endpoint's connection to one relay: a WebSocket (TLS for https/wss URLs) on which it proves
// its endpoint id by signing the relay's challenge, presents the access token, and then sends and
// receives datagrams addressed by endpoint id. It reconnects on its own, with waits that grow up to
// a limit after each failure, and proves its id again on every new connection. Runs entirely on the
// endpoint's I/O thread; events are called there.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    struct Events {
        // A datagram that `from` sent through the relay.
        std::function<void(const EndpointId& from, std::span<const std::uint8_t> datagram)> datagram;
        // The relay accepted the proof (true), or the connection to it was lost (false).
        std::function<void(bool online)> status;
        // An attempt to reach the relay failed (refused, timed out, or the relay turned us away).
        std::function<void()> attemptFailed;
    };
    struct Settings {
        // Connecting, TLS, upgrade and proof together.
        std::chrono::milliseconds handshakeTimeout{5'000};
        // A relay silent this long is gone; a ping goes out after half of it.
        std::chrono::milliseconds idleTimeout{30'000};
        // The first wait after a failure; it doubles with every further failure up to the limit.
        std::chrono::milliseconds firstRetry{250};
        std::chrono::milliseconds maxRetry{30'000};
        // The UDP port of the relay's STUN responder, on the relay's host.
        std::uint16_t stunPort = 3478;
    };

    RelayClient(boost::asio::io_context& io, RelayEntry entry, std::vector<std::uint8_t> secretKey,
                const EndpointId& self, Events events, Settings settings);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    void start();
    // Ends the connection and every retry; no event comes after it.
    void stop();

    // Queues a datagram for `to`. Dropped while the relay is not connected or when the queue is
    // full, as a congested UDP path would drop it; QUIC resends what matters.
    void send(const EndpointId& to, std::span<const std::uint8_t> datagram);

    bool online() const noexcept;
    const std::string& url() const noexcept;
    // The relay's STUN responder: the relay host's address (as last resolved) and the STUN port.
    std::optional<UdpEndpoint> stunServer() const;
    // Connections that reached the relay and were accepted, since start.
    std::uint64_t sessions() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace quictransport::detail
