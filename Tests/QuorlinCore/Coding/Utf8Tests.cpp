/*
 * Checks the utf8 helpers. isValid accepts only well-formed text, rejecting overlong forms,
 * surrogates, code points past U+10FFFF, truncation and stray bytes. repaired puts one U+FFFD per
 * maximal ill-formed subpart, and incompleteTailLength measures a trailing sequence cut short.
 */
#include "QuorlinCore/Coding/Utf8.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

TEST(Utf8, ValidatesWellFormedTextOnly) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"plain ascii that is longer than eight bytes", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong slash
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"abc\xE2\x82", false},       // truncated at the end
        {"\x80", false},              // lone continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::isValid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpart) {
    EXPECT_EQ(utf8::repaired("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::repaired("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    // C0 can begin no valid sequence, so C0 and AF are separate subparts and give two
    // replacements, while the cut E2 82 above gives one.
    EXPECT_EQ(utf8::repaired("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8::repaired("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
}

TEST(Utf8, FindsTheIncompleteTail) {
    EXPECT_EQ(utf8::incompleteTailLength("abc"), 0u);
    EXPECT_EQ(utf8::incompleteTailLength("abc\xE2"), 1u);
    EXPECT_EQ(utf8::incompleteTailLength("abc\xE2\x82"), 2u);
    EXPECT_EQ(utf8::incompleteTailLength("abc\xE2\x82\xAC"), 0u);
    EXPECT_EQ(utf8::incompleteTailLength("abc\xF0\x9F\x98"), 3u);
    // Only a tail that could still complete counts: FF can begin nothing, so it gives 0, as does a
    // complete three-byte sequence.
    EXPECT_EQ(utf8::incompleteTailLength("abc\xFF"), 0u);
}

} // namespace
} // namespace quorlin
