/*
 * Encodes and decodes STUN binding requests and success responses. readHeader checks the header
 * and walks every attribute's length, so later decoding can index without further bounds checks. A
 * response carries one XOR-MAPPED-ADDRESS: the port is XORed with the top half of the magic
 * cookie, and the address with the cookie and then the transaction id. IPv4-mapped IPv6 addresses
 * go out as IPv4. responseSize predicts the length encodeBindingResponse produces for the same
 * address.
 */
#include "QuorlinRelay/Protocol/StunMessage.hpp"
#include "QuorlinRelay/Protocol/BigEndian.hpp"

#include <algorithm>

namespace quorlin::relay {

namespace {

using bigEndian::appendU16;
using bigEndian::appendU32;
using bigEndian::readU16;
using bigEndian::readU32;

// Family codes sit in byte 1 of an address attribute's value.
constexpr std::uint8_t familyIpv4 = 0x01;
constexpr std::uint8_t familyIpv6 = 0x02;

// The 16 bytes IPv6 addresses are XORed with: the magic cookie, then the transaction id.
std::array<std::uint8_t, 16> xorPad(const StunMessage::TransactionId& transactionId) {
    // The first four bytes match the magic cookie in network order. IPv4 addresses use only these
    // four.
    std::array<std::uint8_t, 16> pad{0x21, 0x12, 0xA4, 0x42};
    std::copy(transactionId.begin(), transactionId.end(), pad.begin() + 4);
    return pad;
}

bool isIpv4Mapped(const StunAddress& address) {
    // The ten zero bytes and two 0xff bytes of an IPv4-mapped IPv6 address; the IPv4 address
    // follows in bytes 12..15.
    static constexpr std::array<std::uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return address.isIpv6 && std::equal(prefix.begin(), prefix.end(), address.bytes.begin());
}

struct Header {
    std::uint16_t type;
    StunMessage::TransactionId transactionId;
    std::span<const std::uint8_t> attributes;
};

// A message whose header is sound and whose attributes exactly fill its length.
std::optional<Header> readHeader(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < StunMessage::headerSize)
        return std::nullopt;
    const std::uint16_t type = readU16(datagram, 0);
    const std::size_t length = readU16(datagram, 2);
    // The type's top two bits must be zero and the cookie must be at bytes 4..7. The length must
    // be a multiple of 4 and exactly cover the rest of the datagram: a 20-byte header followed by
    // 12 bytes needs length 12.
    if ((type & 0xC000) != 0 || readU32(datagram, 4) != StunMessage::magicCookie || length % 4 != 0 ||
        length != datagram.size() - StunMessage::headerSize)
        return std::nullopt;
    Header header{type, {}, datagram.subspan(StunMessage::headerSize)};
    // The transaction id is bytes 8..19.
    std::copy_n(datagram.begin() + 8, 12, header.transactionId.begin());
    for (std::size_t at = 0; at < header.attributes.size();) {
        if (header.attributes.size() - at < 4)
            return std::nullopt;
        const std::size_t valueLength = readU16(header.attributes, at + 2);
        // Values are padded to a 4-byte boundary: a length of 5 takes 8 bytes.
        const std::size_t padded = (valueLength + 3) / 4 * 4;
        // Written as a subtraction from the size so it cannot overflow. `at` never passes the
        // size, and because every step is a multiple of 4 the walk ends exactly at the end.
        if (header.attributes.size() - at - 4 < padded)
            return std::nullopt;
        at += 4 + padded;
    }
    return header;
}

} // namespace

StunAddress StunAddress::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    StunAddress out;
    // The address goes in the first four bytes. The other fields keep their defaults, so the
    // address is IPv4.
    std::copy(address.begin(), address.end(), out.bytes.begin());
    out.port = port;
    return out;
}

StunAddress StunAddress::ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port) {
    return StunAddress{true, address, port};
}

std::vector<std::uint8_t> StunMessage::encodeBindingRequest(const TransactionId& transactionId) {
    // The padding attribute's own 4-byte header is subtracted, so header, attribute header and
    // value together come to exactly largestResponseSize bytes.
    constexpr std::size_t paddingSize = largestResponseSize - headerSize - 4;
    std::vector<std::uint8_t> out;
    out.reserve(largestResponseSize);
    appendU16(out, bindingRequest);
    // The message length is 4 + paddingSize, which equals largestResponseSize - headerSize.
    appendU16(out, static_cast<std::uint16_t>(4 + paddingSize));
    appendU32(out, magicCookie);
    out.insert(out.end(), transactionId.begin(), transactionId.end());
    appendU16(out, padding);
    appendU16(out, static_cast<std::uint16_t>(paddingSize));
    // Zero-fills the padding value up to largestResponseSize.
    out.resize(largestResponseSize, 0);
    return out;
}

std::size_t StunMessage::responseSize(const StunAddress& address) {
    // Header, 4-byte attribute header, then reserved byte, family and port (4) plus the address: 8
    // for IPv4 or an IPv4-mapped address, 20 for other IPv6.
    return headerSize + 4 + (address.isIpv6 && !isIpv4Mapped(address) ? 20 : 8);
}

std::optional<StunMessage::TransactionId>
StunMessage::decodeBindingRequest(std::span<const std::uint8_t> datagram) {
    const auto header = readHeader(datagram);
    // Any message type other than a binding request is refused, even if its header is sound.
    if (!header || header->type != bindingRequest)
        return std::nullopt;
    return header->transactionId;
}

std::vector<std::uint8_t> StunMessage::encodeBindingResponse(const TransactionId& transactionId,
                                                             const StunAddress& address) {
    StunAddress plain = address;
    // Rewritten as plain IPv4 from bytes 12..15, keeping the port.
    if (isIpv4Mapped(address)) {
        plain = StunAddress{};
        std::copy_n(address.bytes.begin() + 12, 4, plain.bytes.begin());
        plain.port = address.port;
    }
    const std::size_t addressSize = plain.isIpv6 ? 16 : 4;
    const auto pad = xorPad(transactionId);

    std::vector<std::uint8_t> out;
    out.reserve(headerSize + 4 + 4 + addressSize);
    appendU16(out, bindingSuccess);
    appendU16(out, static_cast<std::uint16_t>(4 + 4 + addressSize));
    appendU32(out, magicCookie);
    out.insert(out.end(), transactionId.begin(), transactionId.end());
    appendU16(out, xorMappedAddress);
    appendU16(out, static_cast<std::uint16_t>(4 + addressSize));
    out.push_back(0);
    out.push_back(plain.isIpv6 ? familyIpv6 : familyIpv4);
    // The port is XORed with the cookie's top 16 bits.
    appendU16(out, static_cast<std::uint16_t>(plain.port ^ (magicCookie >> 16)));
    for (std::size_t i = 0; i < addressSize; ++i)
        out.push_back(static_cast<std::uint8_t>(plain.bytes[i] ^ pad[i]));
    return out;
}

std::optional<StunBindingResponse>
StunMessage::decodeBindingResponse(std::span<const std::uint8_t> datagram) {
    const auto header = readHeader(datagram);
    if (!header || header->type != bindingSuccess)
        return std::nullopt;
    const auto attributes = header->attributes;
    // The attribute lengths were already checked by readHeader, so the reads and subspans here
    // stay in range.
    for (std::size_t at = 0; at < attributes.size();) {
        const std::uint16_t type = readU16(attributes, at);
        const std::size_t valueLength = readU16(attributes, at + 2);
        // The value view leaves out the padding that the next line skips.
        const auto value = attributes.subspan(at + 4, valueLength);
        at += 4 + (valueLength + 3) / 4 * 4;
        // Other attributes are skipped. The first XOR-MAPPED-ADDRESS decides the result, valid or
        // not.
        if (type != xorMappedAddress)
            continue;
        if (value.size() < 4)
            return std::nullopt;
        const std::uint8_t family = value[1];
        // An unknown family maps to size 0 and is refused on the next line.
        const std::size_t addressSize = family == familyIpv4 ? 4 : family == familyIpv6 ? 16 : 0;
        if (addressSize == 0 || value.size() != 4 + addressSize)
            return std::nullopt;
        const auto pad = xorPad(header->transactionId);
        StunBindingResponse out;
        out.transactionId = header->transactionId;
        out.mappedAddress.isIpv6 = family == familyIpv6;
        out.mappedAddress.port = static_cast<std::uint16_t>(readU16(value, 2) ^ (magicCookie >> 16));
        for (std::size_t i = 0; i < addressSize; ++i)
            out.mappedAddress.bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ pad[i]);
        return out;
    }
    // A success response without a XOR-MAPPED-ADDRESS gives no result.
    return std::nullopt;
}

} // namespace quorlin::relay
