/*
 * Checks OutputMatcher::pendingPrompt. It takes the last line of a chunk of terminal output and
 * returns it, with escape sequences stripped and ends trimmed, when that line reads as a prompt
 * still waiting for an answer, and nothing otherwise. One table of cases feeds two tests. The
 * first compares each result with the expected prompt. The second checks that the plain-ASCII path
 * agrees with pendingPromptByUnicodeRules on the same texts plus extra ASCII edge cases. A last
 * test checks that a long chunk still yields the prompt at its end.
 */
#include "QuorlinCore/Agent/OutputMatcher.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// One table row: name labels a failure through SCOPED_TRACE, and prompt is the exact expected
// result, nullopt where no prompt may be reported.
struct PromptCase {
    const char* name;
    std::string text;
    std::optional<std::string> prompt;
};

// Appends piece count times; a count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int count) {
    std::string result;
    for (int i = 0; i < count; ++i)
        result += piece;
    return result;
}

// 500 x's plus the 6 characters of " (y/n)" make 506 characters, so the cut case expects the last
// 394 x's followed by that suffix.
const std::string kLongLine = repeated("x", 500) + " (y/n)";

// Shared by both tests below. In the code-point row each e followed by a combining acute counts as
// one character, so a 400-character window keeps 391 of those pairs plus the 9 characters of
// continue?.
std::vector<PromptCase> promptCases() {
    return {
        // Prompts of real tools, as their last line arrives.
        {"ssh password", "root@build-host's password: ", "root@build-host's password:"},
        {"apt", "After this operation, 12 MB will be used.\r\nDo you want to continue? [Y/n] ",
         "Do you want to continue? [Y/n]"},
        {"ssh host key", "Are you sure you want to continue connecting (yes/no/[fingerprint])? ",
         "Are you sure you want to continue connecting (yes/no/[fingerprint])?"},
        {"coloured overwrite", "Overwrite existing file? \x1b[1;33m[y/N]\x1b[0m ",
         "Overwrite existing file? [y/N]"},
        {"agent edit", "\x1b[2K\x1b[1G Do you want to make this edit to main.py?",
         "Do you want to make this edit to main.py?"},
        {"agent command", "Allow this command to run? ", "Allow this command to run?"},
        {"agent plan", "Approve this plan?", "Approve this plan?"},
        {"npx", "Need to install the following packages:\nOk to proceed? (y) ", "Ok to proceed? (y)"},
        {"press enter", "Press Enter to continue", "Press Enter to continue"},
        {"gpg passphrase", "Enter passphrase:", "Enter passphrase:"},
        {"spaced password", "PASSWORD :", "PASSWORD :"},
        {"accept", "Licence terms: (a)ccept, (d)ecline", "Licence terms: (a)ccept, (d)ecline"},
        {"are you sure", "Are you sure you want to delete 3 files",
         "Are you sure you want to delete 3 files"},
        {"inside a word", "unproceed?", "unproceed?"},
        {"several lines", "line one\nline two\rDo you want to proceed?   ", "Do you want to proceed?"},
        {"crlf lines", "first\r\nsecond (y/n) ", "second (y/n)"},
        {"tab and no-break spaces", "\t\u00a0Password:\u00a0\t", "Password:"},
        {"unfinished control sequence dropped", "Proceed? \x1b[12;", "Proceed?"},
        {"window title keeps its text", "\x1b]0;title\x07Proceed? ", "0;title\x07Proceed?"},
        {"cut to the last 400 characters", kLongLine, kLongLine.substr(kLongLine.size() - 400)},
        {"400 characters, not code points", repeated("e\u0301", 500) + "continue?",
         repeated("e\u0301", 391) + "continue?"},

        // Text that only looks like a prompt, or a prompt already answered.
        {"empty", "", std::nullopt},
        {"ends with LF", "Continue? (y/n)\n", std::nullopt},
        {"ends with CR", "Continue? (y/n)\r", std::nullopt},
        {"ends with CRLF", "Continue? (y/n)\r\n", std::nullopt},
        {"only escapes and spaces", "Continue? (y/n)\n\x1b[0m  \x1b[K \x1b", std::nullopt},
        {"continue without question mark", "Continue", std::nullopt},
        {"passphrase for key", "Enter passphrase for key '/home/u/.ssh/id_ed25519': ", std::nullopt},
        {"sudo", "[sudo] password for alice: ", std::nullopt},
        {"shell prompt", "alice@laptop:~/src$ ", std::nullopt},
        {"python prompt", ">>> ", std::nullopt},
        {"progress", "Proceeding with installation", std::nullopt},
        {"y/n without parenthesis", "Reply y/n", std::nullopt},
        {"question before the window", "Continue? (y/n)" + repeated("-", 400), std::nullopt},
        {"question on an earlier line", "Continue? (y/n)\nworking...", std::nullopt},
        {"combining mark changes the character", "Continue (y/n\u0301)", std::nullopt},
    };
}

TEST(OutputMatcher, FindsPromptsInTheLastLineOnly) {
    for (const auto& c : promptCases()) {
        SCOPED_TRACE(c.name);
        // The whole optional is compared, so a prompt found where none is expected and a wrongly
        // trimmed prompt both fail.
        EXPECT_EQ(OutputMatcher::pendingPrompt(c.text), c.prompt);
    }
}

// Plain ASCII output takes a path without ICU; it must decide exactly as the Unicode rules do,
// including where those rules are least obvious for ASCII: a CR LF pair is one character (also
// where the 400-character window starts), the controls from tab to carriage return are white
// space inside the key but only the tab and space are trimmed, other controls are neither.
TEST(OutputMatcher, AsciiTextGetsTheAnswerOfTheUnicodeRules) {
    // Every table text is reused whatever its expected prompt, since only agreement between the
    // two paths is checked here.
    std::vector<std::string> texts;
    for (const auto& c : promptCases())
        texts.push_back(c.text);
    // 250 CR LF pairs are 500 bytes but only 250 characters, so with Proceed? the text fits the
    // window only when each pair is counted as one.
    const std::string crlfs = repeated("\r\n", 250);
    // 130 copies of ab CR LF are 390 characters but 520 bytes. The leading CR before the y's sits
    // 408 characters back, so the window cuts it off. The 401 LFs leave the key alone on the last
    // line.
    for (std::string text : std::initializer_list<std::string>{
             "Pass\vword\f:",
             "pass\x1cword:",
             "\x0b Proceed? \x0b",
             "\rProceed? ",
             "\x1b[1mPROCEED?",
             "(Y/N",
             "Continue?\t\t",
             "\x1b",
             "  \t ",
             "Proceed?\x1b",
             "a\r\n\r\nOverwrite?",
             repeated("x", 399) + "\r\n" + "continue?",
             crlfs + "Proceed?",
             repeated("ab\r\n", 130) + "Proceed?",
             "\r" + repeated("y", 398) + "continue?",
             repeated("\n", 401) + "password:",
         }) {
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(OutputMatcher::pendingPrompt(text), OutputMatcher::pendingPromptByUnicodeRules(text));
    }
    // The expected result is the text unchanged, trailing form feed included, because the trim
    // leaves it in place.
    EXPECT_EQ(OutputMatcher::pendingPrompt("Pass\vword\f:"), "Pass\vword\f:");
    // The file-separator control is not white space, so this text is not taken as a password
    // prompt.
    EXPECT_EQ(OutputMatcher::pendingPrompt("pass\x1cword:"), std::nullopt);
}

// A full output chunk costs no more than its last 400 characters.
TEST(OutputMatcher, LooksOnlyAtTheEndOfALargeChunk) {
    // 2000 lines of 16 characters plus CR LF are 36000 bytes but 34000 characters, all before the
    // prompt.
    std::string chunk = repeated("0123456789abcdef\r\n", 2000) + "Overwrite? ";
    EXPECT_EQ(OutputMatcher::pendingPrompt(chunk), "Overwrite?");
}

} // namespace
} // namespace quorlin
