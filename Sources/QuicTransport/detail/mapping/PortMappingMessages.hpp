#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// The messages of the two small port mapping protocols a home router may answer on UDP port 5351:
// PCP (RFC 6887, MAP of one UDP port) and its predecessor NAT-PMP (RFC 6886).
namespace quictransport::detail::portmap {

inline constexpr std::uint16_t serverPort = 5351;
inline constexpr std::uint8_t udpProtocol = 17;
using Nonce = std::array<std::uint8_t, 12>;

// A PCP MAP request for UDP port `internalPort` of `client` (the address the router sees the
// request come from), asking for the same port outside; lifetime 0 removes the mapping.
std::array<std::uint8_t, 60> pcpMapRequest(const boost::asio::ip::address& client, std::uint16_t internalPort,
                                           std::uint32_t lifetime, const Nonce& nonce);

struct PcpMapReply {
    std::uint8_t result = 0; // 0: success
    std::uint32_t lifetime = 0;
    std::uint32_t epoch = 0;
    Nonce nonce{};
    std::uint8_t protocol = 0;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    boost::asio::ip::address externalAddress;
};
// The reply to a MAP request, or nothing when the datagram is not one.
std::optional<PcpMapReply> parsePcpMapReply(std::span<const std::uint8_t> datagram);
// True when a NAT-PMP server answered a PCP request with "unsupported version": it speaks
// NAT-PMP only, and there is no need to wait for PCP.
bool isNatPmpVersionRefusal(std::span<const std::uint8_t> datagram);

std::array<std::uint8_t, 2> natPmpAddressRequest();
// A UDP mapping request; lifetime 0 (and external port 0) removes the mapping.
std::array<std::uint8_t, 12> natPmpMapRequest(std::uint16_t internalPort, std::uint16_t externalPort,
                                              std::uint32_t lifetime);

struct NatPmpAddressReply {
    std::uint16_t result = 0;
    std::uint32_t epoch = 0;
    boost::asio::ip::address_v4 publicAddress;
};
struct NatPmpMapReply {
    std::uint16_t result = 0;
    std::uint32_t epoch = 0;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;
};
std::optional<NatPmpAddressReply> parseNatPmpAddressReply(std::span<const std::uint8_t> datagram);
std::optional<NatPmpMapReply> parseNatPmpMapReply(std::span<const std::uint8_t> datagram);

} // namespace quictransport::detail::portmap
