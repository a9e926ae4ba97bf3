#pragma once

#include "QuorlinCore/Client/TerminalMatchSummary.hpp"
#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Plain text out of raw terminal output, and search in it. Both take output straight from the
// host, which may be broken or hostile: they run in time linear in their input and never fail.
namespace quorlin::TerminalText {

// The output as readable text: decoded as UTF-8 with one U+FFFD for each maximal ill-formed
// subpart, then operating system commands, control sequences and every other escape sequence
// removed (in that order), then CR LF and lone CR turned into LF. Other control characters
// (bell, backspace, tab) stay.
std::string transcript(ByteView data);

// Counts the non-overlapping occurrences of `query` in `text`, ignoring case (Unicode full case
// folding, no locale), up to `limit`. An empty query or a limit below 1 finds nothing. A match
// begins and ends on character boundaries of `text`: "s" does not match half of "ß".
TerminalMatchSummary matchSummary(std::string_view text, std::string_view query, std::int64_t limit);

} // namespace quorlin::TerminalText
