#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::relay {

// Everything a relay runs with. The defaults are the command line's (docs/relay.md, "Limits").
struct RelaySettings {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::any(), 443};
    // PEM files; both present: the relay serves wss, both absent: plain ws.
    std::optional<std::string> tlsCertificateFile;
    std::optional<std::string> tlsKeyFile;
    // The access token endpoints must present; absent: none needed. Never logged.
    std::optional<std::string> token;
    // Where the STUN responder listens; absent: no STUN responder.
    std::optional<boost::asio::ip::udp::endpoint> stun;

    std::size_t maxConnections = 10'000;
    // Connections not yet welcomed (TLS, upgrade or proof still to come): relay-wide and per
    // source address (an IPv6 address counts by its /64). The rest of maxConnections stays for
    // proven endpoints.
    std::size_t maxUnwelcomed = 1'000;
    std::size_t maxUnwelcomedPerAddress = 16;
    std::size_t sendQueue = 131'072;        // bytes of frames waiting per receiving connection
    std::uint64_t queueBudget = 67'108'864; // bytes of frames waiting in all send queues together
    std::size_t maxDatagram = 1'500;        // bytes of payload
    // Payload bytes plus datagramCost per datagram: what one connection, all connections from one
    // source address, and all senders to one receiver may pass per second.
    std::uint64_t rateBytesPerSecond = 1'048'576;
    std::uint64_t addressRateBytesPerSecond = 4'194'304;
    std::uint64_t receiverRateBytesPerSecond = 2'097'152;
    std::uint64_t burstBytes = 262'144; // the depth of each of those token buckets
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(3)};    // accept to WebSocket upgrade
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)}; // accept to welcome
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};

    // How long the relay waits for the answer to a close frame before it drops the TCP connection.
    static constexpr std::chrono::milliseconds closeTimeout{2000};
    // SO_SNDBUF of every connection (the kernel doubles it for its bookkeeping): a receiver that
    // stops reading holds at most this much kernel memory besides its send queue.
    static constexpr int socketSendBuffer = 65'536;

    // What each datagram costs in the rate limit beyond its payload, in bytes, so a flood of tiny
    // datagrams is bounded too.
    static constexpr std::uint64_t datagramCost = 64;

    // Where log lines go; absent: standard error. Lines never hold a token, key or datagram content.
    std::function<void(std::string_view)> log;
};

} // namespace quorlin::relay
