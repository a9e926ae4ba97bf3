/*
 * Encodes and decodes the two messages that endpoints exchange beside QUIC: the candidates message
 * and the STUN-shaped probe. A candidates message holds type and version bytes, a big-endian
 * generation, the key id, the key and a count byte. Each address then follows as a family byte,
 * its raw bytes and a big-endian port. A probe is a 20-byte STUN header, then a key-id attribute,
 * then an integrity attribute holding the first 16 bytes of an HMAC-SHA256 over everything before
 * it, keyed with the receiver's key.
 */
#include "QuicTransport/detail/PeerSignals.hpp"

#include <gnutls/crypto.h>

#include <cstring>

namespace quictransport::detail {
namespace {

constexpr std::uint8_t candidatesType = 0x01;
constexpr std::uint8_t version = 1;
constexpr std::uint32_t magicCookie = 0x2112A442;
constexpr std::uint16_t bindingRequest = 0x0001;
constexpr std::uint16_t bindingSuccess = 0x0101;
// Attributes of the comprehension-optional private range: the receiver's key id, then the code.
constexpr std::uint16_t keyIdAttribute = 0xC071;
constexpr std::uint16_t integrityAttribute = 0xC072;
// Type, length, magic cookie and the 12-byte transaction id: 2 + 2 + 4 + 12 bytes.
constexpr std::size_t headerSize = 20;
constexpr std::size_t integritySize = 16;
// 20 + 4 + 8 + 4 + 16 = 52 bytes; every probe has exactly this size.
constexpr std::size_t probeSize = headerSize + 4 + sizeof(ProbeKeyId) + 4 + integritySize;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

std::uint16_t get16(const std::uint8_t* p) {
    // Big-endian reads, matching the byte order every field here is written in.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{get16(p)} << 16 | get16(p + 2);
}

std::vector<std::uint8_t> stunHeader(std::uint16_t type, std::uint16_t length, const TransactionId& transaction) {
    std::vector<std::uint8_t> out;
    // length counts the body after the header, as the STUN length field does.
    out.reserve(headerSize + length);
    put16(out, type);
    put16(out, length);
    put32(out, magicCookie);
    out.insert(out.end(), transaction.begin(), transaction.end());
    return out;
}

// Returns the full 32-byte digest; callers keep only the first integritySize bytes.
std::array<std::uint8_t, 32> mac(std::span<const std::uint8_t> covered, const ProbeKey& key) {
    std::array<std::uint8_t, 32> digest{};
    (void)gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), covered.data(), covered.size(),
                           digest.data());
    return digest;
}

} // namespace

std::vector<std::uint8_t> encodeCandidates(const Candidates& candidates) {
    std::vector<std::uint8_t> out{candidatesType, version};
    put32(out, candidates.generation);
    out.insert(out.end(), candidates.keyId.begin(), candidates.keyId.end());
    out.insert(out.end(), candidates.key.begin(), candidates.key.end());
    // Addresses beyond maxCandidates are dropped, so the count fits in one byte and within the
    // decoder's limit.
    const std::size_t count = std::min(candidates.addresses.size(), maxCandidates);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& address = candidates.addresses[i];
        // Each address takes 1 + 4 + 2 = 7 bytes for IPv4 or 1 + 16 + 2 = 19 for IPv6. With 16
        // IPv6 addresses the message is 31 + 304 = 335 bytes.
        if (address.address().is_v4()) {
            out.push_back(4);
            const auto bytes = address.address().to_v4().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            out.push_back(6);
            const auto bytes = address.address().to_v6().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        put16(out, address.port());
    }
    return out;
}

std::optional<Candidates> decodeCandidates(std::span<const std::uint8_t> message) {
    // 31 bytes: everything up to and including the count byte, so a message with no addresses is
    // exactly this long.
    constexpr std::size_t fixed = 2 + 4 + sizeof(ProbeKeyId) + sizeof(ProbeKey) + 1;
    if (message.size() < fixed || message[0] != candidatesType || message[1] != version) {
        return std::nullopt;
    }
    Candidates candidates;
    const std::uint8_t* p = message.data() + 2;
    candidates.generation = get32(p);
    p += 4;
    std::memcpy(candidates.keyId.data(), p, candidates.keyId.size());
    p += candidates.keyId.size();
    std::memcpy(candidates.key.data(), p, candidates.key.size());
    p += candidates.key.size();
    const std::size_t count = *p++;
    // A count over the limit is refused before any address is read.
    if (count > maxCandidates) {
        return std::nullopt;
    }
    const std::uint8_t* end = message.data() + message.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (p == end) {
            return std::nullopt;
        }
        const std::uint8_t family = *p++;
        const std::size_t length = family == 4 ? 4 : family == 6 ? 16 : 0;
        // An unknown family, or too few bytes left for the address plus its port, rejects the
        // whole message.
        if (length == 0 || static_cast<std::size_t>(end - p) < length + 2) {
            return std::nullopt;
        }
        boost::asio::ip::address address;
        if (family == 4) {
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), p, 4);
            address = boost::asio::ip::address_v4(bytes);
        } else {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), p, 16);
            address = boost::asio::ip::address_v6(bytes);
        }
        p += length;
        candidates.addresses.emplace_back(address, get16(p));
        p += 2;
    }
    // Trailing bytes also reject the message, so a valid message has exactly one decoding.
    if (p != end) {
        return std::nullopt;
    }
    return candidates;
}

std::vector<std::uint8_t> encodeProbe(const Probe& probe, const ProbeKey& key) {
    // The length field is 32, the size of the two attributes.
    auto out = stunHeader(probe.response ? bindingSuccess : bindingRequest,
                          static_cast<std::uint16_t>(probeSize - headerSize), probe.transaction);
    put16(out, keyIdAttribute);
    put16(out, sizeof(ProbeKeyId));
    out.insert(out.end(), probe.keyId.begin(), probe.keyId.end());
    // The code covers the header and the key-id attribute, 32 bytes in all, but not the integrity
    // attribute's own type and length.
    const auto code = mac(out, key);
    put16(out, integrityAttribute);
    put16(out, integritySize);
    out.insert(out.end(), code.begin(), code.begin() + integritySize);
    return out;
}

bool looksLikeStun(std::span<const std::uint8_t> datagram) noexcept {
    // STUN requires the top two bits of the first byte to be zero, the cookie to sit at offset 4,
    // and the length field to equal the byte count after the header.
    return datagram.size() >= headerSize && (datagram[0] & 0xC0) == 0 && get32(datagram.data() + 4) == magicCookie &&
           get16(datagram.data() + 2) == datagram.size() - headerSize;
}

std::optional<Probe> peekProbe(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != probeSize || !looksLikeStun(datagram)) {
        return std::nullopt;
    }
    const std::uint16_t type = get16(datagram.data());
    // The key-id attribute sits at offset 20 and the integrity attribute at offset 32 (20 + 4 +
    // 8), as encodeProbe lays them out.
    if ((type != bindingRequest && type != bindingSuccess) || get16(datagram.data() + headerSize) != keyIdAttribute ||
        get16(datagram.data() + headerSize + 12) != integrityAttribute) {
        return std::nullopt;
    }
    Probe probe;
    probe.response = type == bindingSuccess;
    // The transaction id sits at offset 8. The key id follows the attribute's 4-byte type and
    // length.
    std::memcpy(probe.transaction.data(), datagram.data() + 8, probe.transaction.size());
    std::memcpy(probe.keyId.data(), datagram.data() + headerSize + 4, probe.keyId.size());
    return probe;
}

bool verifyProbe(std::span<const std::uint8_t> datagram, const ProbeKey& key) {
    if (datagram.size() != probeSize) {
        return false;
    }
    // 52 - 4 - 16 = 32 bytes, the same span that encodeProbe signs.
    const std::size_t covered = probeSize - 4 - integritySize;
    const auto code = mac(datagram.first(covered), key);
    // Compares the 16-byte code that follows the integrity attribute's 4-byte type and length.
    return gnutls_memcmp(code.data(), datagram.data() + covered + 4, integritySize) == 0;
}

} // namespace quictransport::detail
