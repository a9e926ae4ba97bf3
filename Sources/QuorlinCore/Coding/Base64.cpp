/*
 * Encodes bytes as padded standard Base64 and decodes such text strictly. Encoding reads three
 * bytes at a time as one 24-bit value and writes its two 12-bit halves through a pair table; one
 * or two trailing bytes get padding. Decoding maps each character through a 256-entry table in
 * which anything outside the alphabet is marked invalid. It checks every full group in a loop,
 * then handles the final padded group on its own.
 */
#include "QuorlinCore/Coding/Base64.hpp"

#include <array>
#include <cstring>

namespace quorlin::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

// Every byte starts invalid and only the 64 alphabet characters get their index, so 0xFF can never
// be mistaken for a 6-bit value.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

// The two characters of every 12-bit value, so that a 3-byte group takes two lookups, not four.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t v = 0; v < table.size(); ++v) {
        // The high six bits pick the first character and the low six the second: for v = 65 the
        // pair is "BB".
        table[v] = {alphabet[v >> 6], alphabet[v & 0x3F]};
    }
    return table;
}

constexpr auto pairTable = makePairTable();

} // namespace

void encodeTo(ByteView bytes, char* o) {
    std::size_t i = 0;
    const std::uint8_t* p = bytes.data();
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        std::memcpy(o, pairTable[v >> 12].data(), 2);
        std::memcpy(o + 2, pairTable[v & 0xFFF].data(), 2);
        o += 4;
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three and "="; 4
    // bytes make one full group and then a rest of 1, eight characters in all.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        *o++ = alphabet[(v >> 18) & 0x3F];
        *o++ = alphabet[(v >> 12) & 0x3F];
        *o++ = '=';
        *o++ = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        *o++ = alphabet[(v >> 18) & 0x3F];
        *o++ = alphabet[(v >> 12) & 0x3F];
        *o++ = alphabet[(v >> 6) & 0x3F];
        *o++ = '=';
    }
}

std::string encode(ByteView bytes) {
    std::string out(encodedSize(bytes.size()), '\0');
    encodeTo(bytes, out.data());
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // Only the last one or two characters count as padding; an "=" anywhere earlier fails the
        // table lookup.
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    // The size comes from the length alone: 8 characters ending in one "=" make 8 / 4 * 3 - 1 = 5
    // bytes.
    Bytes out(text.size() / 4 * 3 - padding);
    std::uint8_t* o = out.data();
    // The padded group stays out of the loop so that its "=" characters are never looked up as
    // data.
    const std::size_t full = text.size() - (padding ? 4 : 0);
    for (std::size_t i = 0; i < full; i += 4) {
        const auto a = decodeTable[static_cast<unsigned char>(text[i])];
        const auto b = decodeTable[static_cast<unsigned char>(text[i + 1])];
        const auto c = decodeTable[static_cast<unsigned char>(text[i + 2])];
        const auto d = decodeTable[static_cast<unsigned char>(text[i + 3])];
        // Valid characters map to 0..63, so one test of the high bit covers all four.
        if ((a | b | c | d) & 0x80) {
            return std::nullopt;
        }
        const std::uint32_t v =
            (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
    }
    if (padding) {
        const std::size_t i = full;
        const auto a = decodeTable[static_cast<unsigned char>(text[i])];
        const auto b = decodeTable[static_cast<unsigned char>(text[i + 1])];
        if (a == invalid || b == invalid) {
            return std::nullopt;
        }
        std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12);
        *o++ = static_cast<std::uint8_t>(v >> 16);
        // With one "=" the third character supplies a second byte; with two, only the first byte
        // is written.
        if (padding == 1) {
            const auto c = decodeTable[static_cast<unsigned char>(text[i + 2])];
            if (c == invalid) {
                return std::nullopt;
            }
            v |= std::uint32_t{c} << 6;
            *o++ = static_cast<std::uint8_t>(v >> 8);
        }
    }
    return out;
}

} // namespace quorlin::base64
