/*
 * Checks TerminalText::transcript, which turns raw terminal output into plain text, and
 * TerminalText::matchSummary, which counts case-folded matches of a query up to a limit.
 * Transcript cases show escape sequences removed in passes, each over the output of the one
 * before. They also show line ends normalised to LF and ill-formed UTF-8 replaced by one U+FFFD
 * per maximal subpart. Further tests feed inputs of a mebibyte, with unterminated sequences and
 * repetitive text. A match summary reports the count and whether a match beyond the limit exists.
 */
#include "QuorlinCore/Client/TerminalText.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorlin {
namespace {

// Wraps the input with asBytes so cases can be written as string literals holding raw bytes.
std::string transcriptOf(std::string_view bytes) {
    return TerminalText::transcript(asBytes(bytes));
}

TEST(TerminalText, TranscriptRemovesEscapesAndNormalisesLineEnds) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The order of passes shows in "\x1b]\x1b[0m\x07": the command opened by ESC ] is cut by the
    // next ESC, so only ESC ] goes, then the colour sequence goes and BEL stays. Removing the
    // colour sequence first would have joined ESC ] and BEL into a whole command and left nothing.
    // For line ends, CR LF and a lone CR each become LF, while LF CR counts as two line ends.
    const Case cases[] = {
        {"colour change around a word", "\x1b[1;32mword\x1b[0m", "word"},
        {"demo prompt", "\x1b[1;32m\u279C  saltmere\x1b[0m git status\r\n", "\u279C  saltmere git status\n"},
        {"title ended by BEL", "a\x1b]0;my title\x07z", "az"},
        {"title ended by ESC backslash", "a\x1b]2;my title\x1b\\z", "az"},
        {"title with non-ASCII text", "\x1b]2;caf\xc3\xa9 \xff\x07z", "z"},
        {"unterminated title loses only ESC ]", "a\x1b]0;my title", "a0;my title"},
        {"title cut by another sequence keeps its text", "\x1b]0;t\x1b[0mx", "0;tx"},
        {"private mode", "\x1b[?25hx\x1b[?1049l", "x"},
        {"character set and cursor save",
         "\x1b(Bx\x1b"
         "7y\x1b#8",
         "xy"},
        {"colon is not a parameter character", "\x1b[38:5:1mX", "38:5:1mX"},
        {"lone ESC at the end stays", "abc\x1b", "abc\x1b"},
        {"ESC before a sequence stays when nothing follows it", "\x1b\x1b[0m", "\x1b"},
        // Each pass runs over what the one before left: removing a control sequence can join
        // an ESC and a final character into a sequence of the last pass.
        {"a later pass sees what an earlier one joined", "\x1b\x1b[0m7z", "z"},
        {"commands first: an ESC inside an unterminated command", "\x1b]\x1b[0m\x07", "\x07"},
        {"line ends", "a\r\nb\rc", "a\nb\nc"},
        {"CR CR LF", "a\r\r\nb", "a\n\nb"},
        {"LF CR stays two line ends", "a\n\rb", "a\n\nb"},
        {"other control characters stay", "ding\x07 a\bb\tc", "ding\x07 a\bb\tc"},
        {"invalid byte",
         "a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"cut character is one replacement", "a\xe2\x82z", "a\uFFFDz"},
        {"each maximal invalid subpart is one replacement", "\xf0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
        {"surrogate encoding", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"empty", "", ""},
    };
    // SCOPED_TRACE labels each failure with the case name rather than the raw input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcriptOf(c.input), c.expected);
    }
}

// Unterminated sequences keep everything but their opener whatever their length. A mebibyte title
// body loses just ESC ]. A mebibyte of parameters ended by a byte that is no final character loses
// just ESC [. And 65,536 consecutive ESC bytes all stay.
TEST(TerminalText, TranscriptOfUnterminatedSequencesOfAnyLength) {
    const std::string body(1 << 20, 'x');
    EXPECT_EQ(transcriptOf("\x1b]0;" + body), "0;" + body);
    EXPECT_EQ(transcriptOf("\x1b[" + std::string(1 << 20, '1') + "\x01"), std::string(1 << 20, '1') + "\x01");
    EXPECT_EQ(transcriptOf(std::string(1 << 16, '\x1b')), std::string(1 << 16, '\x1b'));
    // Each "\x1b]t" opens a command that the next ESC cuts, so each loses its ESC ] and only its t
    // remains.
    std::string manyOpenings;
    for (int i = 0; i < (1 << 16); ++i)
        manyOpenings += "\x1b]t";
    std::string expected;
    for (int i = 0; i < (1 << 16); ++i)
        expected += "t";
    EXPECT_EQ(transcriptOf(manyOpenings), expected);
}

TEST(TerminalText, MatchSummaryCountsUpToTheLimit) {
    struct Case {
        std::string text;
        std::string query;
        std::int64_t limit;
        TerminalMatchSummary expected;
    };
    // Matches do not overlap: "aa" occurs twice in "aaaa", not three times. The flag is set only
    // when a match past the limit exists, so "aaa" with limit 1 gives {1, false} while three
    // matches with limit 2 give {2, true}. Folding works on whole characters, so U+00DF matches
    // "ss" but never a single "s", and final sigma folds to sigma.
    const Case cases[] = {
        {"Error error ERROR", "error", 10, {3, false}},
        {"Error error ERROR", "error", 2, {2, true}},
        {"Error error ERROR", "error", 3, {3, false}},
        {"Error error ERROR", "ERROR", 1, {1, true}},
        {"aaaa", "aa", 10, {2, false}},
        {"aaaa", "aa", 1, {1, true}},
        {"aaa", "aa", 1, {1, false}},
        {"abc", "", 10, {0, false}},
        {"abc", "a", 0, {0, false}},
        {"abc", "a", -5, {0, false}},
        {"", "a", 10, {0, false}},
        {"abc", "abcd", 10, {0, false}},
        // Fallbacks inside partial matches.
        {"aabaabaaab", "aaab", 10, {1, false}},
        {"abababc ababc", "ababc", 10, {2, false}},
        // Unicode case folding, whole characters only.
        {"STRASSE stra\u00DFe", "stra\u00DFe", 10, {2, false}},
        {"STRASSE stra\u00DFe", "STRASSE", 10, {2, false}},
        {"\u00DF", "s", 10, {0, false}},
        {"\u00DFss", "s", 10, {2, false}},
        {"\u00DF\u00DF", "ss", 10, {2, false}},
        {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2", 10, {1, false}},
        {"\u00C9T\u00C9 \u00E9t\u00E9", "\u00E9t\u00E9", 10, {2, false}},
        // Bytes that are not UTF-8 are replacement characters on both sides.
        {"a\xff"
         "b\xfe",
         "\xc0",
         10,
         {2, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.query + " / " + std::to_string(c.limit));
        EXPECT_EQ(TerminalText::matchSummary(c.text, c.query, c.limit), c.expected);
    }
    // TerminalMatchSummary::empty is a zero count with the flag clear, the result for an empty
    // query or a limit of zero or below.
    EXPECT_EQ(TerminalMatchSummary::empty, (TerminalMatchSummary{0, false}));
}

// A query of 1,024 'a' then 'b' never matches 2^20 'a'. With "a" and the largest limit, every one
// of the 2^20 characters counts. Folding makes "A" count the same, and the flag is set only when
// the limit is one short.
TEST(TerminalText, MatchSummaryOfLongRepetitiveTexts) {
    const std::string text(1 << 20, 'a');
    EXPECT_EQ(TerminalText::matchSummary(text, std::string(1 << 10, 'a') + "b", 10),
              (TerminalMatchSummary{0, false}));
    EXPECT_EQ(TerminalText::matchSummary(text, "a", INT64_MAX), (TerminalMatchSummary{1 << 20, false}));
    EXPECT_EQ(TerminalText::matchSummary(text, "A", 1 << 20), (TerminalMatchSummary{1 << 20, false}));
    EXPECT_EQ(TerminalText::matchSummary(text, "A", (1 << 20) - 1),
              (TerminalMatchSummary{(1 << 20) - 1, true}));
}

} // namespace
} // namespace quorlin
