#pragma once

#include "QuicTransport/detail/SocketAddress.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quictransport::detail {

// What two endpoints tell each other, besides QUIC itself, to find a direct path: their candidate
// addresses (inside the connection, in QUIC DATAGRAM frames) and probes (outside it, plain UDP
// datagrams from the endpoint's own socket, shaped as STUN Binding messages so they never parse
// as QUIC and are told apart by the STUN magic cookie and a message authentication code).

using ProbeKey = std::array<std::uint8_t, 16>;
using ProbeKeyId = std::array<std::uint8_t, 8>;
using TransactionId = std::array<std::uint8_t, 12>;

// One side's candidates: the addresses where it may receive probes and QUIC directly, and the
// key with which probes addressed to it are authenticated.
struct Candidates {
    std::uint32_t generation = 0;
    ProbeKeyId keyId{};
    ProbeKey key{};
    std::vector<UdpEndpoint> addresses;
};

// At most this many addresses travel in one message, so it fits a DATAGRAM frame on any path.
inline constexpr std::size_t maxCandidates = 16;

std::vector<std::uint8_t> encodeCandidates(const Candidates& candidates);
// Absent for anything that is not a well-formed candidates message of this version.
std::optional<Candidates> decodeCandidates(std::span<const std::uint8_t> message);

struct Probe {
    bool response = false;
    TransactionId transaction{};
    ProbeKeyId keyId{}; // the receiver's key id
};

// A probe addressed to the holder of `key`, authenticated with it.
std::vector<std::uint8_t> encodeProbe(const Probe& probe, const ProbeKey& key);
// The key id of a datagram shaped as a probe (not yet authenticated); absent for anything else,
// QUIC packets included.
std::optional<Probe> peekProbe(std::span<const std::uint8_t> datagram);
// True when the probe's authentication code is right for `key`.
bool verifyProbe(std::span<const std::uint8_t> datagram, const ProbeKey& key);

// True when the datagram carries the STUN magic cookie where STUN puts it (a cheap first test).
bool looksLikeStun(std::span<const std::uint8_t> datagram) noexcept;

} // namespace quictransport::detail
