/*
 * Tests `ServiceSnapshot::text`, which reduces HTML to plain text. It drops whole
 * `droppedElements` with their content, turns other tags into spaces, replaces a fixed list of
 * `characterReferences`, collapses Unicode white space into single spaces and reads only the first
 * 200,000 user-perceived characters. Hand-written cases pin the outputs, the cap and linear time
 * on hostile input. The last test builds random pages from pieces and compares the outputs with
 * ReferenceReduction, which runs the same patterns and references through ICU's regular
 * expressions and splits the result into user-perceived characters with ICU's character break
 * iterator.
 */
#include "QuorlinCore/Connection/ServiceSnapshot.hpp"

#include <gtest/gtest.h>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quorlin {
namespace {

// `name` labels a failure, `html` is the input and `text` the expected output.
struct Case {
    const char* name;
    std::string html;
    std::string text;
};

// The string reserves the final size once, so long inputs are built without regrowth.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out.append(piece);
    return out;
}

TEST(HtmlText, PagesOfTheRealWorld) {
    // The expected outputs follow the pattern reading, not a browser's. A comment ends at its
    // first '>', which leaves "-->" as text, and a script ends at its first closing tag, which
    // leaves the outer "c".
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"only tags and white space", "<html> <head></head>\n<body>\t<br/></body></html>\r\n", ""},
        {"references between words", "<p>Hello&nbsp;&amp;&nbsp;world</p>", "Hello & world"},
        {"script in capitals with attribute, closing tag with space",
         "before<SCRIPT type=\"text/javascript\">if (a < b && c > d) run();</script >after", "before after"},
        {"closing tag in capitals with spaces", "x<script>y< / SCRIPT >z", "x z"},
        {"white space after the opening bracket", "x< script>y</script>z", "x z"},
        {"name that only begins like a dropped one", "<scripts>kept</scripts> <styles>too", "kept too"},
        {"element opened but never closed", "<style>body { color: red }", "body { color: red }"},
        {"two scripts in a row", "a<script>one()</script>b<script>two()</script>c", "a b c"},
        {"nested scripts end at the first closing tag", "<script>a<script>b</script>c</script>d", "c d"},
        {"'>' inside an attribute ends the opening tag", "<script data-x=\"1>2\">alert(1)</script>ok", "ok"},
        {"multi-line style", "<style>\n  p {\n    margin: 0;\n  }\n</style>\n<p>Text</p>", "Text"},
        {"every dropped element",
         "1<iframe src=x>frame</iframe>2<object data=y>obj</object>3<embed src=z>emb</embed>4"
         "<template><p>tpl</p></template>5<style>s</style>6",
         "1 2 3 4 5 6"},
        {"scripts go before styles", "<script><style></script>text</style>", "text"},
        {"self-closing embed without closing tag", "<embed src=\"a.swf\">caption", "caption"},
        {"closing tag without '>' is no closing tag", "<script>x</script y</script>z", "z"},
        {"ampersand reference before lt", "&amp;lt;", "&lt;"},
        {"ampersand reference before nbsp", "a&amp;nbsp;b", "a&nbsp;b"},
        {"other references stay", "&apos; &eacute; &#60; &#x3C; &AMP; &NBSP; &Lt;",
         "&apos; &eacute; &#60; &#x3C; &AMP; &NBSP; &Lt;"},
        {"decoded brackets are not tags", "&lt;b&gt;bold&lt;/b&gt; &lt;script&gt;x&lt;/script&gt;",
         "<b>bold</b> <script>x</script>"},
        {"quotes and apostrophes", "&quot;it&#39;s&quot;", "\"it's\""},
        {"comment with a tag inside ends at the first '>'", "<div><!-- note <b> --> text</div>", "--> text"},
        {"declaration and comment", "<!DOCTYPE html><!-- hidden -->shown", "shown"},
        {"unclosed tag at the end stays", "text <b", "text <b"},
        {"stray '>' stays", "a > b", "a > b"},
        {"tags glue words with a space", "one<br>two<span>three</span>", "one two three"},
        {"Unicode white space collapses", "a\u00A0\u00A0b\u3000c\u2028d\r\n\te\u0085f\vg", "a b c d e f g"},
        {"non-ASCII text is kept", "<p>Gr\u00FC\u00DFe, \u4E16\u754C \U0001F600</p>",
         "Gr\u00FC\u00DFe, \u4E16\u754C \U0001F600"},
        {"mark on a space goes with the space", "a \u0301b", "a b"},
        {"invalid UTF-8 reads as replacement characters",
         "a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"long s folds to s", "x<\u017Fcript>y</script>z", "x z"},
        {"format character after the name is no word boundary", "<script\u00AD>y</script>z", "y z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceSnapshot::text(c.html), c.text) << c.name;
    }
}

TEST(HtmlText, ReadsOnlyTheFirstCharactersOfALargePage) {
    // A tag cut off at the cap is text.
    const std::string cut = std::string(199'998, 'a') + "<b>" + std::string(100'000, 'z');
    // Compared as booleans: a mismatch would print a page of text.
    EXPECT_TRUE(ServiceSnapshot::text(cut) == std::string(199'998, 'a') + "<b");

    // The cap counts user-perceived characters: "e" with a combining accent is one.
    const std::string accented = repeat("e\u0301", 200'001);
    // There are 200,001 "e" plus combining accent pairs, and each pair counts as one character, so
    // exactly one pair is cut.
    EXPECT_TRUE(ServiceSnapshot::text(accented) == repeat("e\u0301", 200'000));

    // ... and so is a CR LF pair.
    const std::string lines = repeat("a\r\n", 100'001);
    // Each "a\r\n" is two characters, so the cap keeps 100,000 lines. Each line break becomes a
    // space, and the last is trimmed.
    std::string expected = repeat("a ", 100'000);
    expected.pop_back();
    EXPECT_TRUE(ServiceSnapshot::text(lines) == expected);
}

TEST(HtmlText, PathologicalMarkupStaysLinear) {
    // Each of these costs a backtracking engine quadratic time; the scanner must finish them at
    // once. Their outputs are checked too.
    const std::string noBrackets = repeat("<script ", 25'000);
    // No '>' ever appears, so no tag forms. The text stays as it is, and only the trailing space
    // is trimmed.
    std::string expected = noBrackets;
    expected.pop_back();
    EXPECT_TRUE(ServiceSnapshot::text(noBrackets) == expected);

    // The first "<script>" is never closed, so the element is not dropped. Every copy is still a
    // tag and turns into a space, and the spaces trim to nothing.
    EXPECT_EQ(ServiceSnapshot::text(repeat("<script>", 25'000)), "");
    EXPECT_TRUE(ServiceSnapshot::text(repeat("<", 200'000)) == repeat("<", 200'000));
    // Each "</scrip" runs up to the next '>', the one ending the following "<script>", so together
    // they form one tag. Only the last "</scrip" with the "x" has no '>', and it is the only text
    // left.
    EXPECT_EQ(ServiceSnapshot::text(repeat("<script></scrip", 13'000) + "x"), "</scripx");
    // The dropped-element pass removes only the final script. The earlier '<'s then find no '>'
    // and stay text.
    EXPECT_TRUE(ServiceSnapshot::text(repeat("< / script", 15'000) + "<script>a</script>b") ==
                repeat("< / script", 15'000) + " b");
}

// The reference: the regular expressions themselves, run by ICU, and a split of the text into
// user-perceived characters. Small random pages built from the pieces that matter must reduce
// to the same text.
class ReferenceReduction {
public:
    // Each dropped element gets a caseless pattern. The `\b` keeps out longer names such as
    // "scripts", and the lazy `*?` stops at the first closing tag. The case-sensitive generic tag
    // pattern runs after all of them, which is why scripts are removed before styles.
    ReferenceReduction() {
        for (auto name : ServiceSnapshot::droppedElements) {
            const std::string n(name);
            patterns_.push_back(compile("<\\s*" + n + "\\b[^>]*>[\\s\\S]*?<\\s*/\\s*" + n + "\\s*>", true));
        }
        patterns_.push_back(compile("<[^>]*>", false));
    }

    // Every match is replaced by one space, then each reference is replaced in list order, then
    // `join` collapses white space.
    std::string text(const std::string& html) {
        std::u16string page = toUtf16(html);
        for (const auto& pattern : patterns_)
            page = replaceRegex(pattern.get(), page);
        for (const auto& [reference, replacement] : ServiceSnapshot::characterReferences) {
            page = replaceLiteral(page, toUtf16(std::string(reference)), toUtf16(std::string(replacement)));
        }
        return join(page);
    }

private:
    // Each UTF-8 byte yields at most one UTF-16 unit, so twice the size is more than enough room.
    static std::u16string toUtf16(const std::string& s) {
        std::u16string out(s.size() * 2 + 1, u'\0');
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, s.data(),
                      static_cast<int32_t>(s.size()), &status);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }

    // A UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four bytes for two
    // units, so three times the size fits.
    static std::string toUtf8(const std::u16string& s) {
        std::string out(s.size() * 3 + 1, '\0');
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, s.data(),
                    static_cast<int32_t>(s.size()), &status);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }

    struct RegexCloser {
        void operator()(URegularExpression* re) const { uregex_close(re); }
    };
    using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

    static Regex compile(const std::string& pattern, bool caseless) {
        UErrorCode status = U_ZERO_ERROR;
        const std::u16string p = toUtf16(pattern);
        Regex re(uregex_open(p.data(), static_cast<int32_t>(p.size()), caseless ? UREGEX_CASE_INSENSITIVE : 0,
                             nullptr, &status));
        // A compile failure fails the test through EXPECT, because this function returns a value
        // and cannot use ASSERT.
        EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
        return re;
    }

    static std::u16string replaceRegex(URegularExpression* re, const std::u16string& text) {
        UErrorCode status = U_ZERO_ERROR;
        uregex_setText(re, text.data(), static_cast<int32_t>(text.size()), &status);
        // Every match is at least two units long and becomes one, so the output never outgrows the
        // input.
        std::u16string out(text.size() * 2 + 16, u'\0');
        const int32_t length =
            uregex_replaceAll(re, u" ", 1, out.data(), static_cast<int32_t>(out.size()), &status);
        EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }

    // Matches are found left to right, and the search resumes after each replacement, so text one
    // reference produces is only rescanned by later references.
    static std::u16string replaceLiteral(std::u16string s, const std::u16string& from,
                                         const std::u16string& to) {
        std::u16string out;
        std::size_t copied = 0;
        for (auto at = s.find(from); at != std::u16string::npos; at = s.find(from, copied)) {
            out.append(s, copied, at - copied).append(to);
            copied = at + from.size();
        }
        return out.append(s, copied);
    }

    // The text is walked by user-perceived character. A character whose first code point is white
    // space ends the current word, so a mark on a space goes with the space. All other characters
    // extend the word. Empty words are skipped, so the ends are trimmed and the gaps collapse to
    // one space.
    static std::string join(const std::u16string& s) {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* characters =
            ubrk_open(UBRK_CHARACTER, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
        std::vector<std::u16string> pieces(1);
        for (int32_t start = ubrk_first(characters), end = ubrk_next(characters); end != UBRK_DONE;
             start = end, end = ubrk_next(characters)) {
            UChar32 first;
            int32_t i = start;
            // `U16_NEXT` reads the first code point, joining a surrogate pair into one value.
            U16_NEXT(s.data(), i, end, first);
            if (u_isUWhiteSpace(first)) {
                if (!pieces.back().empty())
                    pieces.emplace_back();
            } else {
                pieces.back().append(s, static_cast<std::size_t>(start),
                                     static_cast<std::size_t>(end - start));
            }
        }
        ubrk_close(characters);
        std::u16string joined;
        for (const auto& piece : pieces) {
            if (piece.empty())
                continue;
            if (!joined.empty())
                joined.push_back(u' ');
            joined += piece;
        }
        return toUtf8(joined);
    }

    std::vector<Regex> patterns_;
};

TEST(HtmlText, AgreesWithTheRegularExpressionsOnRandomPages) {
    // The pieces mix tag names in several cases, near-miss names, brackets, white space of several
    // kinds, references and characters that fold, combine or format, so random pages reach the
    // edge cases above.
    const std::vector<std::string> pieces{
        "<",      ">",      "/",       " ",     "\n",     "\t",     "\u00A0",     "\u3000",   "script",
        "SCRIPT", "Script", "style",   "STYLE", "iframe", "object", "embed",      "template", "scripts",
        "styled", "a",      "b=\"1\"", "x",     "\u00E9", "\u0301", "\u00AD",     "\u017F",   "\uFB06",
        "_",      "7",      "&amp;",   "&lt;",  "&gt;",   "&nbsp;", "&quot;",     "&#39;",    "&",
        ";",      "lt",     "<!--",    "-->",   "</",     "\r\n",   "\U0001F600", "\u0600"};
    // A fixed seed makes every run build the same pages, so a failure can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Lengths of zero to 40 pieces include the empty page.
    std::uniform_int_distribution<int> length(0, 40);
    ReferenceReduction reference;
    for (int round = 0; round < 4000; ++round) {
        std::string html;
        for (int n = length(random); n > 0; --n)
            html += pieces[pick(random)];
        // ASSERT stops at the first mismatch and prints the page that caused it.
        ASSERT_EQ(ServiceSnapshot::text(html), reference.text(html)) << "page: " << html;
    }
}

} // namespace
} // namespace quorlin
