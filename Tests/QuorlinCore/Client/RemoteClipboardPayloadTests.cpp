/*
 * Checks RemoteClipboardPayload::make, which turns clipboard bytes and a byte limit into either no
 * payload or printable UTF-8 text with a truncation flag and a one-line preview. Each test runs a
 * table of cases through make and compares text(), wasTruncated() and preview(). A final test
 * covers equality.
 */
#include "QuorlinCore/Client/RemoteClipboardPayload.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorlin {
namespace {

// What a successful make must produce; a case with no Expected requires make to return no payload.
struct Expected {
    std::string text;
    bool wasTruncated;
};

TEST(RemoteClipboardPayload, MakesBoundedPrintableText) {
    // 4,094 bytes put a three-byte character at bytes 4,095 to 4,097, so the 4,096 limit cuts it
    // after its second byte and both of those bytes are dropped.
    const std::string a4094(4'094, 'a');
    struct Case {
        const char* name;
        std::string content;
        std::int64_t limit;
        std::optional<Expected> expected;
    };
    // A bad byte within the last three is handled like a cut character: "ab\xffcd" becomes "ab",
    // marked truncated, even under the limit. A bad byte earlier rejects the whole payload. Only
    // bytes inside the limit are checked for NUL.
    const Case cases[] = {
        {"one byte over the limit", std::string(4'097, 'x'), 4'096, Expected{std::string(4'096, 'x'), true}},
        {"exactly the limit", std::string(4'096, 'x'), 4'096, Expected{std::string(4'096, 'x'), false}},
        {"shorter than the limit", "short", 4'096, Expected{"short", false}},
        {"limit cuts a three-byte character after its second byte", a4094 + "\u20AC" + "tail", 4'096,
         Expected{a4094, true}},
        {"limit cuts a four-byte character after its third byte", "ab\U0001F600", 5, Expected{"ab", true}},
        {"limit cuts a four-byte character after its first byte", "ab\U0001F600", 3, Expected{"ab", true}},
        {"tabs and line breaks", "col\tcol\r\nline\nend\r", 4'096,
         Expected{"col\tcol\r\nline\nend\r", false}},
        {"DEL and C1 characters are not control characters here", "a\x7f\u0085\u009f", 4'096,
         Expected{"a\x7f\u0085\u009f", false}},
        {"a NUL beyond the limit is not looked at", std::string("abc\0", 4), 3, Expected{"abc", true}},
        {"NUL", std::string("a\0b", 3), 4'096, std::nullopt},
        {"ESC", "\x1b[0m", 4'096, std::nullopt},
        {"control character in a repaired candidate", "\x01\xe2\x82", 4'096, std::nullopt},
        {"invalid byte far from the end",
         "\xff"
         "abcd",
         4'096, std::nullopt},
        {"invalid byte inside the last three is dropped with them",
         "ab\xff"
         "cd",
         4'096, Expected{"ab", true}},
        {"a lone lead byte", "\xc3", 4'096, std::nullopt},
        {"empty content", "", 4'096, std::nullopt},
        {"zero limit", "abc", 0, std::nullopt},
        {"negative limit", "abc", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = RemoteClipboardPayload::make(asBytes(c.content), c.limit);
        // Checking presence first means a case expecting no payload never reads c.expected below.
        ASSERT_EQ(payload.has_value(), c.expected.has_value());
        if (!payload)
            continue;
        EXPECT_EQ(payload->text(), c.expected->text);
        EXPECT_EQ(payload->wasTruncated(), c.expected->wasTruncated);
    }
    EXPECT_EQ(RemoteClipboardPayload::maximumBytes, 4'096);
}

TEST(RemoteClipboardPayload, PreviewIsOneBoundedLine) {
    std::string accented;
    for (int i = 0; i < 170; ++i)
        accented += "e\u0301";
    std::string accented157;
    for (int i = 0; i < 157; ++i)
        accented157 += "e\u0301";
    std::string spaced;
    // Collapsing whitespace turns this into "a a … a" (199 characters), whose first 157 are 79
    // letters and 78 spaces, as spaced157 builds.
    for (int i = 0; i < 100; ++i)
        spaced += "a \n";
    std::string spaced157;
    for (int i = 0; i < 79; ++i)
        spaced157 += i == 0 ? "a" : " a";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"three lines", "first line\nsecond line\r\nthird", "first line second line third"},
        {"runs and ends of white space", "  lead \t\t trail \n", "lead trail"},
        {"Unicode white space", "a\u00A0b\u3000c\u2028d\u0085e", "a b c d e"},
        {"zero-width space is not white space", "a\u200Bb", "a\u200Bb"},
        {"160 characters stay", std::string(160, 'x'), std::string(160, 'x')},
        {"161 characters are shortened", std::string(161, 'x'), std::string(157, 'x') + "\u2026"},
        {"200 letters", std::string(200, 'y'), std::string(157, 'y') + "\u2026"},
        {"characters are user-perceived", accented, accented157 + "\u2026"},
        {"collapsed before counting", spaced, spaced157 + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 1 MiB is far above every text here, so only the preview rules are exercised.
        const auto payload = RemoteClipboardPayload::make(asBytes(c.text), 1 << 20);
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->preview(), c.expected);
    }
}

TEST(RemoteClipboardPayload, EqualByTextAndTruncation) {
    const auto a = RemoteClipboardPayload::make(asBytes("abc"), 3);
    const auto b = RemoteClipboardPayload::make(asBytes("abcd"), 3);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text(), b->text());
    // Both texts are "abc", but only the one cut from "abcd" is truncated, so they differ. "abc"
    // at limit 3 fills the limit exactly, is not truncated, and equals the 4,096-limit payload.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, *RemoteClipboardPayload::make(asBytes("abc"), 4'096));
}

} // namespace
} // namespace quorlin
