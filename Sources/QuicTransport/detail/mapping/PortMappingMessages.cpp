/*
 * Builds and reads the datagrams of PCP MAP and NAT-PMP. Each request builder fills a zeroed
 * fixed-size array at fixed offsets. Each reply parser first checks length, version and reply
 * opcode, and returns nothing on any mismatch. Multi-byte fields are big-endian through the
 * put/get helpers, and addresses pass through a 16-byte IPv6 form. No state is shared, so calls
 * may come in any order.
 */
#include "QuicTransport/detail/mapping/PortMappingMessages.hpp"

#include <algorithm>

namespace quictransport::detail::portmap {
namespace {

constexpr std::uint8_t pcpVersion = 2;
constexpr std::uint8_t pcpMapOpcode = 1;
// A reply's opcode is its request's with this bit set, so a PCP MAP reply carries 0x81 in byte 1.
constexpr std::uint8_t replyBit = 0x80;
constexpr std::uint8_t natPmpVersion = 0;

// Most significant byte first: 5351 is written as 0x14, 0xE7.
void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

std::uint16_t get16(const std::uint8_t* at) {
    // at[0] is promoted to int before the shift, so its high bits are kept.
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t get32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// PCP carries every address as 16 bytes, IPv4 ones mapped into IPv6 (::ffff:a.b.c.d).
void putAddress(std::uint8_t* at, const boost::asio::ip::address& address) {
    const auto v6 = address.is_v4()
                        ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                        : address.to_v6();
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), at);
}

// A v4-mapped address comes back as IPv4, so it compares equal to the IPv4 address that was sent.
boost::asio::ip::address getAddress(const std::uint8_t* at) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(at, at + bytes.size(), bytes.begin());
    const boost::asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    }
    return v6;
}

} // namespace

std::array<std::uint8_t, 60> pcpMapRequest(const boost::asio::ip::address& client, std::uint16_t internalPort,
                                           std::uint32_t lifetime, const Nonce& nonce) {
    // Zero-initialised, so the reserved bytes 2–3 and 37–39 stay 0.
    std::array<std::uint8_t, 60> message{};
    message[0] = pcpVersion;
    message[1] = pcpMapOpcode;
    // Header: lifetime at 4 and client address at 8..23. MAP body: nonce at 24..35, protocol at
    // 36, internal port at 40, suggested external port at 42 and suggested external address at
    // 44..59.
    put32(&message[4], lifetime);
    putAddress(&message[8], client);
    std::copy(nonce.begin(), nonce.end(), &message[24]);
    message[36] = udpProtocol;
    put16(&message[40], internalPort);
    // The same port outside, where the router allows it; any address of the router's.
    put16(&message[42], lifetime == 0 ? 0 : internalPort);
    putAddress(&message[44], client.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                            : boost::asio::ip::address(boost::asio::ip::address_v6::any()));
    return message;
}

std::optional<PcpMapReply> parsePcpMapReply(std::span<const std::uint8_t> datagram) {
    // A request seen again, without the reply bit, is refused here. A nonzero result still parses
    // and is left for the caller to judge.
    if (datagram.size() < 60 || datagram[0] != pcpVersion || datagram[1] != (replyBit | pcpMapOpcode)) {
        return std::nullopt;
    }
    PcpMapReply reply;
    reply.result = datagram[3];
    reply.lifetime = get32(&datagram[4]);
    reply.epoch = get32(&datagram[8]);
    // Copied out so the caller can match the reply against the nonce it sent.
    std::copy(&datagram[24], &datagram[36], reply.nonce.begin());
    reply.protocol = datagram[36];
    reply.internalPort = get16(&datagram[40]);
    reply.externalPort = get16(&datagram[42]);
    reply.externalAddress = getAddress(&datagram[44]);
    return reply;
}

// Any NAT-PMP reply opcode counts, since only the 4-byte common header is read; the result is the
// 16-bit field at bytes 2–3.
bool isNatPmpVersionRefusal(std::span<const std::uint8_t> datagram) {
    // A NAT-PMP reply header: version 0, opcode 128 + the request's, result 1 (unsupported version).
    return datagram.size() >= 4 && datagram[0] == natPmpVersion && (datagram[1] & replyBit) != 0 &&
           get16(&datagram[2]) == 1;
}

std::array<std::uint8_t, 2> natPmpAddressRequest() {
    // Opcode 0 asks for the public address and has no body.
    return {natPmpVersion, 0};
}

std::array<std::uint8_t, 12> natPmpMapRequest(std::uint16_t internalPort, std::uint16_t externalPort,
                                              std::uint32_t lifetime) {
    std::array<std::uint8_t, 12> message{};
    message[0] = natPmpVersion;
    message[1] = 1; // map UDP
    // Bytes 2–3 stay zero as reserved; the lifetime follows at byte 8.
    put16(&message[4], internalPort);
    put16(&message[6], externalPort);
    put32(&message[8], lifetime);
    return message;
}

std::optional<NatPmpAddressReply> parseNatPmpAddressReply(std::span<const std::uint8_t> datagram) {
    // The only accepted opcode byte is 0x80, the reply to opcode 0.
    if (datagram.size() < 12 || datagram[0] != natPmpVersion || datagram[1] != (replyBit | 0)) {
        return std::nullopt;
    }
    NatPmpAddressReply reply;
    reply.result = get16(&datagram[2]);
    reply.epoch = get32(&datagram[4]);
    // get32 turns the wire bytes into a host-order number, which is what address_v4's integer
    // constructor takes.
    reply.publicAddress = boost::asio::ip::address_v4(get32(&datagram[8]));
    return reply;
}

std::optional<NatPmpMapReply> parseNatPmpMapReply(std::span<const std::uint8_t> datagram) {
    // 0x81 is the reply to the UDP map request built above.
    if (datagram.size() < 16 || datagram[0] != natPmpVersion || datagram[1] != (replyBit | 1)) {
        return std::nullopt;
    }
    NatPmpMapReply reply;
    reply.result = get16(&datagram[2]);
    reply.epoch = get32(&datagram[4]);
    reply.internalPort = get16(&datagram[8]);
    reply.externalPort = get16(&datagram[10]);
    reply.lifetime = get32(&datagram[12]);
    return reply;
}

} // namespace quictransport::detail::portmap
