#pragma once

#include "QuicTransport/RelayMode.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quictransport {

struct EndpointOptions {
    // The 32-byte Ed25519 seed the endpoint's identity comes from.
    std::vector<std::uint8_t> secretKey;
    // The one application protocol this endpoint accepts.
    std::string alpn;
    RelayMode relay = RelayMode::defaultRelays();
    // UDP addresses to bind; empty binds every IPv4 and IPv6 interface on one ephemeral port.
    std::vector<boost::asio::ip::udp::endpoint> bindAddresses;

    // A peer that stays silent this long is gone: a phone that went to sleep is noticed within
    // this time. The connection uses the smaller of both sides' values.
    std::chrono::milliseconds idleTimeout{30'000};
    // Sent when nothing was received for this long, so a quiet session and the NAT mappings on
    // its path stay alive; a third of the idle timeout lets two probes be lost.
    std::chrono::milliseconds keepAliveInterval{10'000};
    // A handshake (dialled or accepted) that has not completed by then fails.
    std::chrono::milliseconds handshakeTimeout{10'000};
    // An accepted connection whose peer has not opened its stream by then is dropped.
    std::chrono::milliseconds streamOpenTimeout{5'000};
    // How long a released connection or a closing endpoint waits for its sent data to be
    // acknowledged before it closes the connection anyway.
    std::chrono::milliseconds closeLinger{1'000};
    // Accepted connections still in their handshake or waiting for their stream; further
    // handshakes are ignored (the peers retry) until one of them settles.
    std::size_t maxPendingHandshakes = 64;
    // Ready connections not yet taken by asyncAccept; more are refused.
    std::size_t maxQueuedConnections = 64;
};

} // namespace quictransport
