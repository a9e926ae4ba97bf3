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
    std::size_t sendQueue = 128;             // datagrams waiting per receiving connection
    std::size_t maxDatagram = 1'500;         // bytes of payload
    std::uint64_t rateBytesPerSecond = 1'048'576; // payload bytes plus datagramCost per datagram
    std::uint64_t burstBytes = 262'144;
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};

    // What each datagram costs in the rate limit beyond its payload, in bytes, so a flood of tiny
    // datagrams is bounded too.
    static constexpr std::uint64_t datagramCost = 64;

    // Where log lines go; absent: standard error. Lines never hold a token, key or datagram content.
    std::function<void(std::string_view)> log;
};

} // namespace quorlin::relay
