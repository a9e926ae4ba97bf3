#pragma once

#include <cstdint>

namespace quorlin {

// How often a search text occurs in a transcript, counted up to a limit.
struct TerminalMatchSummary {
    // Matches found, at most the limit.
    std::int64_t count = 0;
    // True only when the limit was reached and at least one more match follows it.
    bool isTruncated = false;

    // No matches.
    static const TerminalMatchSummary empty;

    bool operator==(const TerminalMatchSummary&) const = default;
};

inline constexpr TerminalMatchSummary TerminalMatchSummary::empty{0, false};

} // namespace quorlin
