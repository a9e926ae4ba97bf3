#include "QuorlinCore/Client/TerminalText.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

// The search folds both texts one code point at a time and runs a Knuth-Morris-Pratt automaton
// over the folded code points, so it is linear in the text plus the query whatever they hold
// (a naive search is quadratic on "aaa...a" against "aa...ab"). Folding can turn one code point
// into several ("ß" into "ss"); a match counts only when it starts at the first folded code point
// of a character and ends at the last one of a character.

namespace quorlin::TerminalText {
namespace {

// Full case folding expands one code point into at most three.
using Folded = std::array<UChar32, 4>;

std::size_t foldInto(UChar32 c, Folded& out) {
    if (c < 0x80) {
        out[0] = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
        return 1;
    }
    std::array<UChar, 2> source{};
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source.data(), sourceLength, c);
    std::array<UChar, 8> folded{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), source.data(),
                                         sourceLength, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status) || length <= 0) {
        out[0] = c;
        return 1;
    }
    std::size_t count = 0;
    for (int32_t i = 0; i < length && count < out.size();) {
        UChar32 unit;
        U16_NEXT(folded.data(), i, length, unit);
        out[count++] = unit;
    }
    return count;
}

// The next code point of `s` at `i`, advancing `i`; U+FFFD for an ill-formed sequence.
UChar32 nextCodePoint(std::string_view s, int64_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int64_t>(s.size()), c);
    return c < 0 ? 0xFFFD : c;
}

// The folded query with its failure function: failure[k] is the length of the longest proper
// prefix of units[0..k] that is also a suffix of it.
struct Pattern {
    std::vector<UChar32> units;
    std::vector<std::size_t> failure;

    explicit Pattern(std::string_view query) {
        Folded folded;
        for (int64_t i = 0; i < static_cast<int64_t>(query.size());) {
            const std::size_t n = foldInto(nextCodePoint(query, i), folded);
            units.insert(units.end(), folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(n));
        }
        failure.assign(units.size(), 0);
        std::size_t k = 0;
        for (std::size_t i = 1; i < units.size(); ++i) {
            while (k > 0 && units[i] != units[k])
                k = failure[k - 1];
            if (units[i] == units[k])
                ++k;
            failure[i] = k;
        }
    }
};

} // namespace

TerminalMatchSummary matchSummary(std::string_view text, std::string_view query, std::int64_t limit) {
    if (query.empty() || limit <= 0)
        return TerminalMatchSummary::empty;
    const Pattern pattern(query);
    const std::size_t m = pattern.units.size();
    if (m == 0)
        return TerminalMatchSummary::empty;

    // Whether each of the last m folded code points began a character of the text.
    std::vector<bool> beganCharacter(m);
    std::size_t seen = 0; // folded code points of the text consumed so far
    std::size_t state = 0;
    std::int64_t count = 0;
    bool lookingForOneMore = false;
    Folded folded;
    const auto size = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < size;) {
        const std::size_t n = foldInto(nextCodePoint(text, i), folded);
        for (std::size_t u = 0; u < n; ++u) {
            beganCharacter[seen % m] = (u == 0);
            ++seen;
            while (state > 0 && folded[u] != pattern.units[state])
                state = pattern.failure[state - 1];
            if (folded[u] == pattern.units[state])
                ++state;
            if (state < m)
                continue;
            const bool aligned = u + 1 == n && beganCharacter[(seen - m) % m];
            if (!aligned) {
                state = pattern.failure[m - 1];
                continue;
            }
            if (lookingForOneMore)
                return {limit, true};
            state = 0; // matches do not overlap
            if (++count == limit) {
                if (i == size)
                    return {limit, false};
                lookingForOneMore = true;
            }
        }
    }
    return {count, false};
}

} // namespace quorlin::TerminalText
