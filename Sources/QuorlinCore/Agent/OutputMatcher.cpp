#include "QuorlinCore/Agent/OutputMatcher.hpp"

#include "QuorlinCore/Coding/IcuText.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <vector>

namespace quorlin::OutputMatcher {
namespace {

// How many characters at the end of a chunk are looked at.
constexpr int kWindowCharacters = 400;

// Lower case and without white space, since the key they are searched in is made that way.
constexpr std::array<std::u16string_view, 15> kPatterns{
    u"(y/n",       u"[y/n",        u"(yes/no",    u"[yes/no",   u"(a)ccept",
    u"password:",  u"passphrase:", u"pressenter", u"continue?", u"proceed?",
    u"overwrite?", u"doyouwantto", u"areyousure", u"allowthis", u"approvethis",
};

constexpr char kEscape = '\x1b';

// One character-break iterator per thread: making one costs more than a whole match.
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

// Leaves the shared iterator on a text that outlives every call.
void detach(icu::BreakIterator* breaks) {
    static const icu::UnicodeString empty;
    if (breaks != nullptr)
        breaks->setText(empty);
}

// The byte offsets of the character boundaries of the last `count` characters of `text`, from
// the first to the end of the text.
std::vector<std::size_t> lastCharacterBoundaries(std::string_view text, int count) {
    std::vector<std::size_t> boundaries;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    icu::BreakIterator* breaks = characterBreaks();
    if (U_FAILURE(status) || breaks == nullptr)
        return {0, text.size()};
    breaks->setText(utext.get(), status);
    if (U_FAILURE(status))
        return {0, text.size()};
    // Walking back from the end costs only the characters walked over, however long the text.
    int32_t position = breaks->last();
    boundaries.push_back(static_cast<std::size_t>(position));
    for (int i = 0; i < count; ++i) {
        position = breaks->previous();
        if (position == icu::BreakIterator::DONE)
            break;
        boundaries.push_back(static_cast<std::size_t>(position));
    }
    detach(breaks);
    return {boundaries.rbegin(), boundaries.rend()};
}

bool isLineBreak(std::string_view character) {
    return character == "\n" || character == "\r" || character == "\r\n";
}

// ICU's decoding macros cast in the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
UChar32 codePointAt(std::string_view text, int32_t& offset) {
    UChar32 c = 0;
    U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
    return c;
}

UChar32 codePointBefore(std::string_view text, int32_t& offset) {
    UChar32 c = 0;
    U8_PREV(text.data(), 0, offset, c);
    return c;
}
#pragma GCC diagnostic pop

int32_t firstCodePoint(std::string_view character) {
    int32_t offset = 0;
    return codePointAt(character, offset);
}

// Drops escape sequences: ESC "[" and everything up to and including the first character from
// "@" to "~" (a control sequence), or ESC and the one character after it. Other forms, such as
// a window title, lose only their first two characters.
std::string stripANSI(const std::vector<std::string_view>& characters) {
    std::string result;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] != std::string_view(&kEscape, 1)) {
            result.append(characters[i]);
            continue;
        }
        if (i + 1 >= characters.size())
            break;
        if (characters[i + 1] != "[") {
            ++i;
            continue;
        }
        i += 2;
        while (i < characters.size()) {
            int32_t c = firstCodePoint(characters[i]);
            if (c >= 0x40 && c <= 0x7E)
                break;
            ++i;
        }
    }
    return result;
}

// Spaces of category Zs and the tab, as trimmed from a prompt line (line breaks are not).
bool isTrimmedSpace(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

std::string trimmed(const std::string& line) {
    int32_t length = static_cast<int32_t>(line.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        if (!isTrimmedSpace(codePointAt(line, next)))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        if (!isTrimmedSpace(codePointBefore(line, previous)))
            break;
        end = previous;
    }
    return line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Lower case (the full mapping) and stripped of every white-space character.
icu::UnicodeString matchKey(const std::string& line) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(line);
    lowered.toLower(icu::Locale::getRoot());
    icu::UnicodeString key;
    for (int32_t i = 0; i < lowered.length();) {
        UChar32 c = lowered.char32At(i);
        if (!u_isUWhiteSpace(c))
            key.append(c);
        i += U16_LENGTH(c);
    }
    return key;
}

// A pattern matches only whole characters of the key: "n" followed by a combining mark is
// another character than "n".
bool containsAsCharacters(const icu::UnicodeString& key, std::u16string_view pattern,
                          icu::BreakIterator* breaks) {
    icu::UnicodeString needle(false, pattern.data(), static_cast<int32_t>(pattern.size()));
    for (int32_t at = key.indexOf(needle); at >= 0; at = key.indexOf(needle, at + 1)) {
        if (breaks == nullptr)
            return true;
        if (breaks->isBoundary(at) && breaks->isBoundary(at + needle.length()))
            return true;
    }
    return false;
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The character boundaries of ASCII text by the same rules: every byte is a character of its
// own except a carriage return followed by a line feed, which is one.
std::vector<std::size_t> lastAsciiCharacterBoundaries(std::string_view text, int count) {
    std::vector<std::size_t> boundaries{text.size()};
    std::size_t position = text.size();
    for (int i = 0; i < count && position > 0; ++i) {
        --position;
        if (text[position] == '\n' && position > 0 && text[position - 1] == '\r')
            --position;
        boundaries.push_back(position);
    }
    return {boundaries.rbegin(), boundaries.rend()};
}

// The characters of the unfinished last line, from the boundaries of the window.
std::vector<std::string_view> lastLineCharacters(std::string_view text,
                                                 const std::vector<std::size_t>& boundaries) {
    std::vector<std::string_view> characters;
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        characters.push_back(text.substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]));
    }
    // The characters after the last line break (never empty, since the text does not end with one).
    std::size_t lineStart = characters.size();
    while (lineStart > 0 && !isLineBreak(characters[lineStart - 1]))
        --lineStart;
    return {characters.begin() + static_cast<std::ptrdiff_t>(lineStart), characters.end()};
}

bool endsWithoutLineBreak(std::string_view text) {
    // A line break ends every character that contains one, so the last byte tells.
    return !text.empty() && text.back() != '\n' && text.back() != '\r';
}

// The same decision for ASCII text without the Unicode tables, which a shell's plain output
// would otherwise load into every host: the spaces trimmed are the space and the tab, the white
// space dropped from the key is the space and tab to carriage return, and lower case is A to Z.
std::optional<std::string> asciiPendingPrompt(std::string_view text) {
    std::string line =
        stripANSI(lastLineCharacters(text, lastAsciiCharacterBoundaries(text, kWindowCharacters)));
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::nullopt;
    line = line.substr(start, line.find_last_not_of(" \t") + 1 - start);

    std::string key;
    for (char c : line) {
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            continue;
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (std::u16string_view pattern : kPatterns) {
        const std::string narrow(pattern.begin(), pattern.end());
        if (key.find(narrow) != std::string::npos)
            return line;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> pendingPrompt(std::string_view text) {
    if (!endsWithoutLineBreak(text))
        return std::nullopt;
    return isAscii(text) ? asciiPendingPrompt(text) : pendingPromptByUnicodeRules(text);
}

std::optional<std::string> pendingPromptByUnicodeRules(std::string_view text) {
    if (!endsWithoutLineBreak(text))
        return std::nullopt;

    std::vector<std::size_t> boundaries = lastCharacterBoundaries(text, kWindowCharacters);
    std::string line = trimmed(stripANSI(lastLineCharacters(text, boundaries)));
    if (line.empty())
        return std::nullopt;

    icu::UnicodeString key = matchKey(line);
    icu::BreakIterator* breaks = characterBreaks();
    if (breaks != nullptr)
        breaks->setText(key);
    for (std::u16string_view pattern : kPatterns) {
        if (containsAsCharacters(key, pattern, breaks)) {
            detach(breaks);
            return line;
        }
    }
    detach(breaks);
    return std::nullopt;
}

} // namespace quorlin::OutputMatcher
