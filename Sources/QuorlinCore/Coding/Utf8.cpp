/*
 * Checks and repairs UTF-8 byte strings. Each of the three public functions relies on
 * sequenceLength, which classifies the sequence at one position: it returns its length, or 0
 * together with the length of the maximal ill-formed subpart. isValid walks the text with it after
 * skipping ASCII eight bytes at a time. repaired copies valid sequences and emits one U+FFFD per
 * ill-formed subpart. incompleteTailLength uses it to tell a truncated final sequence from an
 * ill-formed one.
 */
#include "QuorlinCore/Coding/Utf8.hpp"

#include <cstdint>

namespace quorlin::utf8 {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there are ill-formed.
// `maximalSubpart` receives how many bytes form the maximal ill-formed subpart in that case.
std::size_t sequenceLength(std::string_view s, std::size_t i, std::size_t& maximalSubpart) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    maximalSubpart = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // lo and hi bound only the second byte: E0 needs A0–BF (no overlong forms), ED needs 80–9F (no
    // surrogates), F0 needs 90–BF and F4 needs 80–8F (nothing past U+10FFFF).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = byte(i + k);
        const std::uint8_t low = (k == 1) ? lo : 0x80;
        const std::uint8_t high = (k == 1) ? hi : 0xBF;
        if (b < low || b > high) return 0;
        // Each accepted continuation byte grows the subpart. For example, E2 82 41 gives 0 with
        // subpart 2, so repaired replaces E2 82 with one U+FFFD and then keeps the 41.
        maximalSubpart = k + 1;
    }
    return need;
}

} // namespace

bool isValid(std::string_view text) {
    std::size_t i = 0;
    std::size_t subpart = 0;
    while (i < text.size()) {
        // Plain ASCII runs dominate terminal output: skip them eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            __builtin_memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= text.size()) break;
        const std::size_t n = sequenceLength(text, i, subpart);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repaired(std::string_view text) {
    if (isValid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    std::size_t subpart = 0;
    while (i < text.size()) {
        const std::size_t n = sequenceLength(text, i, subpart);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += subpart;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t incompleteTailLength(std::string_view text) {
    // A sequence is at most four bytes long, so an incomplete one can leave at most three at the
    // end.
    const std::size_t maxLook = text.size() < 3 ? text.size() : 3;
    for (std::size_t back = 1; back <= maxLook; ++back) {
        const std::size_t start = text.size() - back;
        const auto b0 = static_cast<std::uint8_t>(text[start]);
        if (b0 < 0x80) return 0;
        if (b0 >= 0xC0) {
            if (b0 < 0xC2 || b0 > 0xF4) return 0;
            std::size_t subpart = 0;
            const std::size_t n = sequenceLength(text, start, subpart);
            // Ill-formed (0) with the whole rest being a valid prefix means "incomplete".
            return (n == 0 && subpart == back) ? back : 0;
        }
    }
    return 0;
}

} // namespace quorlin::utf8
