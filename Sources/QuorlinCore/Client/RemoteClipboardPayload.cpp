#include "QuorlinCore/Client/RemoteClipboardPayload.hpp"

#include "QuorlinCore/Coding/IcuText.hpp"
#include "QuorlinCore/Coding/Utf8.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quorlin {
namespace {

// A cut through a character at the limit leaves at most 3 of its bytes.
constexpr int kAttempts = 4;
// Longest preview, in user-perceived characters, and how many of them a shortened one keeps
// before the ellipsis.
constexpr int kPreviewCharacters = 160;
constexpr int kShortenedCharacters = 157;
constexpr std::string_view kEllipsis = "\u2026";

bool isAllowedControl(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// Runs of white space (the Unicode White_Space property) as single spaces, trimmed.
std::string collapsedWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < size;) {
        const int64_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace)
            out += ' ';
        pendingSpace = false;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

// The byte offset after the first `count` user-perceived characters of `text`, or none when the
// text has no more than `limit` of them. Stops reading after limit + 1 characters.
std::optional<std::size_t> cutAfter(std::string_view text, int count, int limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return std::nullopt;
    breaks->setText(utext.get(), status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::size_t cut = 0;
    int seen = 0;
    for (int32_t boundary = breaks->next(); boundary != icu::BreakIterator::DONE; boundary = breaks->next()) {
        ++seen;
        if (seen == count)
            cut = static_cast<std::size_t>(boundary);
        if (seen > limit)
            return cut;
    }
    return std::nullopt;
}

} // namespace

std::optional<RemoteClipboardPayload> RemoteClipboardPayload::make(ByteView content, std::int64_t byteLimit) {
    if (content.empty() || byteLimit <= 0)
        return std::nullopt;
    std::string_view candidate =
        asText(content).substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                      byteLimit, static_cast<std::int64_t>(content.size()))));
    for (int attempt = 0; attempt < kAttempts && !candidate.empty(); ++attempt) {
        if (!utf8::isValid(candidate)) {
            candidate.remove_suffix(1);
            continue;
        }
        // Below 32 only tab, LF and CR pass; DEL and the C1 range are not refused.
        if (std::any_of(candidate.begin(), candidate.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 32 && !isAllowedControl(byte);
            }))
            return std::nullopt;
        return RemoteClipboardPayload(std::string(candidate), candidate.size() < content.size());
    }
    return std::nullopt;
}

std::string RemoteClipboardPayload::preview() const {
    std::string line = collapsedWhiteSpace(text_);
    // Character boundaries come back as 32-bit offsets: only the first 2 GiB are measured, far
    // more than 160 characters of any text.
    const std::string_view measured = std::string_view(line).substr(0, INT32_MAX);
    if (const auto cut = cutAfter(measured, kShortenedCharacters, kPreviewCharacters)) {
        line.resize(*cut);
        line += kEllipsis;
    }
    return line;
}

} // namespace quorlin
