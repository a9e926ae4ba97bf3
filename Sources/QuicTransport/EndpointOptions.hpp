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

    // A peer that stays silent this long after the connection last sent it something it must
    // answer is gone. The connection uses the smaller of both sides' values.
    std::chrono::milliseconds idleTimeout{20'000};
    // Sent when nothing was received for this long, so a quiet session and the NAT mappings on
    // its path stay alive. The probe restarts the idle timer, so a peer that died right after
    // its last packet is noticed after at most this plus the idle timeout: 30 s.
    std::chrono::milliseconds keepAliveInterval{10'000};
    // A handshake (dialled or accepted) that has not completed by then fails.
    std::chrono::milliseconds handshakeTimeout{10'000};
    // An accepted handshake whose peer has acknowledged nothing this long after its first packet,
    // or has been silent this long since, is dropped without a word: the peer does not listen
    // (or never meant to), and by then it has let two retransmissions go by. A live peer that
    // merely lost everything dials in afresh with its next Initial.
    std::chrono::milliseconds halfOpenTimeout{3'000};
    // An accepted connection whose peer has not opened its stream by then is dropped.
    std::chrono::milliseconds streamOpenTimeout{5'000};
    // How long a closing endpoint waits for the sent data of its connections to be acknowledged
    // before it closes them anyway.
    std::chrono::milliseconds closeLinger{1'000};
    // A released connection stays until its sent data is acknowledged, however slowly the peer
    // reads, unless the peer acknowledges nothing new for this long: then it has stopped
    // reading, and the connection is closed. Generous, because a reader returns credit in
    // batches of half a window, so a slow one acknowledges in bursts.
    std::chrono::milliseconds releaseStallTimeout{10'000};
    // Accepted connections still in their handshake or waiting for their stream, at most; the
    // Initial packets of further peers are ignored (they retransmit) until one of them settles.
    std::size_t maxPendingHandshakes = 512;
    // Of those, at most this many from one source address (IP, any port).
    std::size_t maxPendingHandshakesPerAddress = 256;
    // Beyond this many pending handshakes, or this many from one source address that has not
    // proven it, a new peer must first prove its address with a Retry round trip, which costs
    // the endpoint no state: a flood of Initial packets cannot fill the pending slots.
    std::size_t retryThreshold = 16;
    std::size_t unvalidatedPerAddress = 4;
    // Memory that ready connections not yet taken by asyncAccept may hold: a fixed estimate per
    // connection (128 KiB) plus the stream bytes it has received; about a thousand quiet ones. A connection
    // that would pass it is refused; a peer may send up to its stream window before it is accepted.
    std::size_t maxQueuedBytes = 128 * 1024 * 1024;

    // Relays (RelayMode::custom). Connecting, TLS, upgrade and proof of the endpoint id must
    // finish within the handshake time; a relay silent for the idle time is dropped (pinged
    // after half of it). After a failure the endpoint waits the first retry time, doubled after
    // each further failure up to the limit, before it tries again.
    std::chrono::milliseconds relayHandshakeTimeout{5'000};
    std::chrono::milliseconds relayIdleTimeout{30'000};
    std::chrono::milliseconds relayFirstRetry{250};
    std::chrono::milliseconds relayMaxRetry{30'000};
    // The UDP port of the relay's STUN responder, on the relay's host: the endpoint learns its
    // public address there, and keeps its NAT mapping alive by asking again every interval.
    std::uint16_t relayStunPort = 3478;
    std::chrono::milliseconds stunInterval{20'000};
    // Direct paths for relayed connections: probes go to every candidate of the peer this often
    // for the punch window, again after the retry interval while the connection stays relayed.
    // A direct path is checked every check interval; this many unanswered checks in a row send
    // the connection back to the relay.
    std::chrono::milliseconds probeInterval{100};
    std::chrono::milliseconds punchWindow{5'000};
    std::chrono::milliseconds punchRetryInterval{15'000};
    std::chrono::milliseconds directCheckInterval{1'000};
    unsigned directMissesBeforeFallback = 3;

    // Port mapping, with the default relays only: the endpoint asks the router on its default
    // route (PCP, then NAT-PMP, then a UPnP gateway found on the local link) to map its own UDP
    // port, renews the mapping halfway through the lifetime the router grants, and removes it
    // when it closes; the mapped public address joins the direct addresses. Off unless set, so
    // nothing asks a router on its own: the application turns it on.
    bool portMapping = false;
    // The lifetime asked for, and the most requests (retries and renewals included) the endpoint
    // sends its router in any minute; a first pass (at start, after a network change or a quiet
    // minute) may fill its minute up to one whole pass of every protocol instead.
    std::chrono::seconds portMappingLifetime{7200};
    std::size_t portMappingRequestsPerMinute = 10;
};

} // namespace quictransport
