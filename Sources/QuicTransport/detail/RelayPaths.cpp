#include "QuicTransport/detail/RelayPaths.hpp"

#include <array>
#include <cstring>

namespace quictransport::detail {
namespace {

// fd00::/8 with a fixed 40-bit global id: a unique-local prefix, never routed.
constexpr std::array<std::uint8_t, 6> prefix = {0xfd, 0x71, 0x75, 0x6f, 0x72, 0x6c};
constexpr std::uint8_t relayTag = 0x00;
constexpr std::uint8_t peerTag = 0x01;
// Slots are counted in one byte; an endpoint uses one relay per configured entry.
constexpr std::size_t maxSlots = 256;
// Port 1: ngtcp2 compares ports too, and a zero port looks unbound.
constexpr unsigned short syntheticPort = 1;

UdpEndpoint make(std::uint8_t tag, std::size_t slot, const std::uint8_t* tail, std::size_t tailLength) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), prefix.data(), prefix.size());
    bytes[6] = tag;
    bytes[7] = static_cast<std::uint8_t>(slot % maxSlots);
    std::memcpy(bytes.data() + 8, tail, tailLength);
    return UdpEndpoint(boost::asio::ip::address_v6(bytes), syntheticPort);
}

} // namespace

UdpEndpoint relayLocalAddress(std::size_t slot) {
    const std::array<std::uint8_t, 8> tail{};
    return make(relayTag, slot, tail.data(), tail.size());
}

UdpEndpoint relayPeerAddress(std::size_t slot, const EndpointId& peer) {
    // 64 bits of a public key tell peers apart; the endpoint keeps the full id beside it.
    return make(peerTag, slot, peer.bytes().data(), 8);
}

bool isRelayAddress(const UdpEndpoint& address) noexcept {
    if (!address.address().is_v6() || address.port() != syntheticPort) {
        return false;
    }
    const auto bytes = address.address().to_v6().to_bytes();
    return std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0 &&
           (bytes[6] == relayTag || bytes[6] == peerTag);
}

std::optional<std::size_t> relaySlotOf(const UdpEndpoint& address) noexcept {
    if (!isRelayAddress(address)) {
        return std::nullopt;
    }
    return address.address().to_v6().to_bytes()[7];
}

bool isRelayPeerAddress(const UdpEndpoint& address) noexcept {
    return isRelayAddress(address) && address.address().to_v6().to_bytes()[6] == peerTag;
}

} // namespace quictransport::detail
