#include "QuorlinCore/Client/TerminalText.hpp"

#include "QuorlinCore/Coding/Utf8.hpp"

#include <cstring>
#include <optional>

// Escape sequences are removed by one scanner per pattern, each a single left-to-right pass over
// the result of the one before, which is what replacing every match of the three patterns in turn
// gives. Each scanner only looks ahead from an ESC and never past the next ESC, so a pass reads
// every byte at most a few times however long or unterminated a sequence is; a backtracking
// pattern engine would recurse through the run instead.

namespace quorlin::TerminalText {
namespace {

constexpr char kEscape = '\x1b';
constexpr char kBell = '\x07';

// Where the sequence starting at the ESC at `i` ends (one past its last byte), if it matches.
using MatchEnd = std::optional<std::size_t> (*)(std::string_view s, std::size_t i);

// ESC ] {any but BEL and ESC}* (BEL | ESC \)
std::optional<std::size_t> operatingSystemCommandEnd(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != ']')
        return std::nullopt;
    std::size_t k = i + 2;
    while (k < s.size() && s[k] != kBell && s[k] != kEscape)
        ++k;
    if (k >= s.size())
        return std::nullopt;
    if (s[k] == kBell)
        return k + 1;
    if (k + 1 < s.size() && s[k + 1] == '\\')
        return k + 2;
    return std::nullopt;
}

bool isIntermediate(char c) {
    return c >= ' ' && c <= '/';
}

// ESC [ [0-9;<=>?]* [ -/]* [@-~]. The three classes do not overlap, so the greedy runs are the
// only way the pattern can match: giving back a character never yields a final one.
std::optional<std::size_t> controlSequenceEnd(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != '[')
        return std::nullopt;
    std::size_t k = i + 2;
    // 0-9 ; < = > ?  (the colon is not among them)
    while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || (s[k] >= ';' && s[k] <= '?')))
        ++k;
    while (k < s.size() && isIntermediate(s[k]))
        ++k;
    if (k < s.size() && s[k] >= '@' && s[k] <= '~')
        return k + 1;
    return std::nullopt;
}

// ESC [ -/]* [0-~]
std::optional<std::size_t> otherEscapeEnd(std::string_view s, std::size_t i) {
    std::size_t k = i + 1;
    while (k < s.size() && isIntermediate(s[k]))
        ++k;
    if (k < s.size() && s[k] >= '0' && s[k] <= '~')
        return k + 1;
    return std::nullopt;
}

// Removes every match, leftmost first, matches not overlapping; compacts `text` in place. Only
// bytes before the read position are overwritten, so the look-ahead always sees the input.
void removeEach(std::string& text, MatchEnd matchEnd) {
    std::size_t read = text.find(kEscape);
    if (read == std::string::npos)
        return;
    std::size_t write = read;
    while (read < text.size()) {
        const std::string_view view(text);
        const auto end = matchEnd(view, read);
        // Keep what follows a match, or the unmatched ESC itself, up to the next ESC.
        const std::size_t keepFrom = end ? *end : read;
        std::size_t next = text.find(kEscape, end ? *end : read + 1);
        if (next == std::string::npos)
            next = text.size();
        if (write != keepFrom)
            std::memmove(text.data() + write, text.data() + keepFrom, next - keepFrom);
        write += next - keepFrom;
        read = next;
    }
    text.resize(write);
}

// CR LF becomes LF, then every remaining CR becomes LF.
void normaliseLineEnds(std::string& text) {
    std::size_t read = text.find('\r');
    if (read == std::string::npos)
        return;
    std::size_t write = read;
    while (read < text.size()) {
        // At a CR: it becomes one LF, swallowing an LF right after it.
        text[write++] = '\n';
        ++read;
        if (read < text.size() && text[read] == '\n')
            ++read;
        std::size_t next = text.find('\r', read);
        if (next == std::string::npos)
            next = text.size();
        std::memmove(text.data() + write, text.data() + read, next - read);
        write += next - read;
        read = next;
    }
    text.resize(write);
}

} // namespace

std::string transcript(ByteView data) {
    std::string text = utf8::repaired(asText(data));
    removeEach(text, operatingSystemCommandEnd);
    removeEach(text, controlSequenceEnd);
    removeEach(text, otherEscapeEnd);
    normaliseLineEnds(text);
    return text;
}

} // namespace quorlin::TerminalText
