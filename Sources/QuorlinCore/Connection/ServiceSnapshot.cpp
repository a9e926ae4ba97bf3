#include "QuorlinCore/Connection/ServiceSnapshot.hpp"

#include "QuorlinCore/Coding/IcuText.hpp"
#include "QuorlinCore/Coding/Utf8.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>
#include <optional>

// The reduction is written as a scanner rather than with regular expressions: the element
// pattern <\s*name\b[^>]*>[\s\S]*?<\s*/\s*name\s*> (case-insensitive), the tag pattern <[^>]*>
// and the white-space classes keep the meaning they have in an ICU-syntax engine, but every
// pass is linear, where a backtracking engine goes quadratic on pages with many unclosed tags.

namespace quorlin {
namespace {

constexpr std::size_t npos = std::string::npos;

struct CodePoint {
    UChar32 value;
    std::size_t length;
};

// The text is valid UTF-8 by the time it is scanned.
CodePoint decodeAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b0 = b(0);
    if (b0 < 0x80)
        return {b0, 1};
    if (b0 < 0xE0)
        return {((b0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
    if (b0 < 0xF0)
        return {((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    return {((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
}

// \s of the pattern syntax: the White_Space property.
bool isPatternSpace(UChar32 c) {
    return u_isUWhiteSpace(c) != 0;
}

std::size_t skipPatternSpace(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const auto cp = decodeAt(s, i);
        if (!isPatternSpace(cp.value))
            break;
        i += cp.length;
    }
    return i;
}

// What one code point of the text is under full case folding, where that can be part of an
// element name; empty when it cannot be.
std::string_view foldedForName(UChar32 c) {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
    if (c >= 'a' && c <= 'z')
        return letters.substr(static_cast<std::size_t>(c - 'a'), 1);
    if (c >= 'A' && c <= 'Z')
        return letters.substr(static_cast<std::size_t>(c - 'A'), 1);
    switch (c) {
    case 0x017F:
        return "s"; // long s
    case 0x212A:
        return "k"; // Kelvin sign
    case 0xFB05:
        return "st"; // long s t ligature
    case 0xFB06:
        return "st"; // s t ligature
    default:
        return {};
    }
}

// Matches the lower-case ASCII `name` case-insensitively at `i`; the index after it, or npos.
std::size_t matchName(std::string_view s, std::size_t i, std::string_view name) {
    std::size_t k = 0;
    while (k < name.size()) {
        if (i >= s.size())
            return npos;
        const auto cp = decodeAt(s, i);
        const auto folded = foldedForName(cp.value);
        if (folded.empty() || name.substr(k, folded.size()) != folded)
            return npos;
        k += folded.size();
        i += cp.length;
    }
    return i;
}

// \b right after a name, whose last letter is a word character: the next character must not be
// one, and a combining mark or format character there is never a boundary.
bool wordBoundaryAt(std::string_view s, std::size_t i) {
    if (i >= s.size())
        return true;
    const UChar32 c = decodeAt(s, i).value;
    if (c < 0x80) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        return !word;
    }
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR)
        return false;
    if (c == 0x200C || c == 0x200D)
        return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return false;
    return (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) == 0;
}

// Removes every element of one name with its content, as a global replacement of the element
// pattern by a space does. Positions only move forward and both searches remember their last
// answer, so the pass is linear however many tags lack a '>' or a closing tag.
class ElementDropper {
public:
    ElementDropper(std::string_view text, std::string_view name) : s_(text), name_(name) {}

    std::string run() {
        std::string out;
        out.reserve(s_.size());
        std::size_t copied = 0;
        std::size_t pos = 0;
        while (true) {
            const std::size_t lt = s_.find('<', pos);
            if (lt == npos)
                break;
            const std::size_t openEnd = openingTagEnd(lt);
            if (openEnd == npos) {
                pos = lt + 1;
                continue;
            }
            const auto close = firstClosingTag(openEnd);
            // With no closing tag after this opening, none follows any later opening either.
            if (!close)
                break;
            out.append(s_, copied, lt - copied);
            out.push_back(' ');
            copied = pos = *close;
        }
        out.append(s_, copied);
        return out;
    }

private:
    // <\s*name\b[^>]*> at `lt`: the index after its '>', or npos.
    std::size_t openingTagEnd(std::size_t lt) {
        std::size_t i = skipPatternSpace(s_, lt + 1);
        i = matchName(s_, i, name_);
        if (i == npos || !wordBoundaryAt(s_, i))
            return npos;
        const std::size_t gt = nextGreaterThan(i);
        return gt == npos ? npos : gt + 1;
    }

    std::size_t nextGreaterThan(std::size_t from) {
        if (gtSearchedFrom_ == npos || from < gtSearchedFrom_ || (gtAt_ != npos && gtAt_ < from)) {
            gtSearchedFrom_ = from;
            gtAt_ = s_.find('>', from);
        }
        return gtAt_;
    }

    // <\s*/\s*name\s*> at `lt`: the index after its '>', or npos.
    std::size_t closingTagEnd(std::size_t lt) const {
        std::size_t i = skipPatternSpace(s_, lt + 1);
        if (i >= s_.size() || s_[i] != '/')
            return npos;
        i = matchName(s_, skipPatternSpace(s_, i + 1), name_);
        if (i == npos)
            return npos;
        i = skipPatternSpace(s_, i);
        if (i >= s_.size() || s_[i] != '>')
            return npos;
        return i + 1;
    }

    // The end of the first closing tag that starts at or after `from`, if any.
    std::optional<std::size_t> firstClosingTag(std::size_t from) {
        const bool cached = closeSearchedFrom_ != npos && closeSearchedFrom_ <= from &&
                            (closeStart_ == npos || closeStart_ >= from);
        if (!cached) {
            closeSearchedFrom_ = from;
            closeStart_ = closeEnd_ = npos;
            for (std::size_t lt = s_.find('<', from); lt != npos; lt = s_.find('<', lt + 1)) {
                const std::size_t end = closingTagEnd(lt);
                if (end != npos) {
                    closeStart_ = lt;
                    closeEnd_ = end;
                    break;
                }
            }
        }
        if (closeStart_ == npos)
            return std::nullopt;
        return closeEnd_;
    }

    std::string_view s_;
    std::string_view name_;
    std::size_t gtSearchedFrom_ = npos;
    std::size_t gtAt_ = npos;
    std::size_t closeSearchedFrom_ = npos;
    std::size_t closeStart_ = npos;
    std::size_t closeEnd_ = npos;
};

// <[^>]*> replaced by a space. A '<' with no '>' after it stays, and so does everything after.
std::string replaceTags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t lt = s.find('<', pos);
        if (lt == npos)
            break;
        const std::size_t gt = s.find('>', lt + 1);
        if (gt == npos)
            break;
        out.append(s, copied, lt - copied);
        out.push_back(' ');
        copied = pos = gt + 1;
    }
    out.append(s, copied);
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t at = s.find(from); at != npos; at = s.find(from, copied)) {
        out.append(s, copied, at - copied);
        out.append(to);
        copied = at + from.size();
    }
    out.append(s, copied);
    return out;
}

bool isControlBreak(std::int32_t gcb) {
    return gcb == U_GCB_CONTROL || gcb == U_GCB_CR || gcb == U_GCB_LF;
}

// Splits at every user-perceived character that starts with a White_Space code point and joins
// the pieces with one space. Marks that cling to such a space go with it, and a space that
// clings to a preceding prepend character is part of that character, not a separator.
std::string collapseWhiteSpace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pendingSpace = false;
    bool afterPrepend = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = decodeAt(s, i);
        const auto gcb = u_getIntPropertyValue(cp.value, UCHAR_GRAPHEME_CLUSTER_BREAK);
        const bool separator = u_isUWhiteSpace(cp.value) && !(afterPrepend && !isControlBreak(gcb));
        afterPrepend = gcb == U_GCB_PREPEND;
        i += cp.length;
        if (separator) {
            pendingSpace = !out.empty();
            if (isControlBreak(gcb))
                continue;
            while (i < s.size()) {
                const auto next = decodeAt(s, i);
                const auto nextGcb = u_getIntPropertyValue(next.value, UCHAR_GRAPHEME_CLUSTER_BREAK);
                if (nextGcb != U_GCB_EXTEND && nextGcb != U_GCB_ZWJ && nextGcb != U_GCB_SPACING_MARK)
                    break;
                i += next.length;
            }
            continue;
        }
        if (pendingSpace)
            out.push_back(' ');
        pendingSpace = false;
        out.append(s, i - cp.length, cp.length);
    }
    return out;
}

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// The byte length of the first `count` user-perceived characters (extended grapheme clusters).
std::size_t prefixLength(std::string_view s, std::size_t count) {
    // Every character takes at least one byte.
    if (s.size() <= count)
        return s.size();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> text(
        utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status));
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> characters(
        ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status));
    if (U_SUCCESS(status))
        ubrk_setUText(characters.get(), text.get(), &status);
    if (U_FAILURE(status)) {
        // Without the break rules, count code points: never more than the characters asked for.
        std::size_t i = 0;
        for (std::size_t n = 0; n < count && i < s.size(); ++n)
            i += decodeAt(s, i).length;
        return i;
    }
    std::int32_t boundary = 0;
    for (std::size_t n = 0; n < count; ++n) {
        boundary = ubrk_next(characters.get());
        if (boundary == UBRK_DONE)
            return s.size();
    }
    return static_cast<std::size_t>(boundary);
}

} // namespace

std::string ServiceSnapshot::text(std::string_view html) {
    std::string page = utf8::repaired(html);
    page.resize(prefixLength(page, inputCap));

    for (const auto name : droppedElements)
        page = ElementDropper(page, name).run();
    page = replaceTags(page);
    for (const auto& [reference, replacement] : characterReferences) {
        if (page.find(reference) != npos)
            page = replaceAll(page, reference, replacement);
    }
    return collapseWhiteSpace(page);
}

} // namespace quorlin
