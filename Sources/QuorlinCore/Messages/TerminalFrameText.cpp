/*
 * Writes and reads the terminal-frame message text directly. Both writers share one template that
 * reserves the length size computes, then appends the fixed pieces, the UUID text and the Base64
 * body; read consumes the same pieces with take and takeUnescaped and returns nothing at the first
 * deviation.
 */
#include "QuorlinCore/Messages/TerminalFrameText.hpp"

#include "QuorlinCore/Coding/Base64.hpp"

namespace quorlin::terminalFrameText {
namespace {

constexpr std::string_view head = R"({"terminalFrame":{"_0":{)";
constexpr std::string_view tail = "}}}";
constexpr std::string_view sessionKey = R"("sessionID":")";
constexpr std::string_view dataKey = R"("data":")";
constexpr std::string_view between = R"(",)";
// Canonical UUID text is 32 hex digits and four hyphens, and size counts on exactly this length.
constexpr std::size_t uuidLength = 36;

bool take(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected))
        return false;
    text.remove_prefix(expected.size());
    return true;
}

// A JSON string body up to its closing quote, without escapes; Base64 and UUID text need none.
std::optional<std::string_view> takeUnescaped(std::string_view& text) {
    const auto end = text.find('"');
    if (end == std::string_view::npos)
        return std::nullopt;
    const auto body = text.substr(0, end);
    if (body.find('\\') != std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(end + 1);
    return body;
}

} // namespace

std::size_t size(const TerminalFrame& frame) {
    // Example: 3 data bytes give 4 Base64 characters, so the length is 24 + 13 + 36 + 2 + 8 + 4 +
    // 1 + 3 = 91; the 1 is the quote closing the data string, and between closes the sessionID
    // string.
    return head.size() + sessionKey.size() + uuidLength + between.size() + dataKey.size() +
           base64::encodedSize(frame.data.size()) + 1 + tail.size();
}

namespace {

// Appends the text to a string or a byte buffer, growing it at most once.
template <class Out> void appendText(const TerminalFrame& frame, Out& out) {
    const auto append = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
    // Reserving the exact final length here lets the resize and push_back below stay within one
    // allocation.
    out.reserve(out.size() + size(frame));
    append(head);
    append(sessionKey);
    append(frame.sessionID.string());
    append(between);
    append(dataKey);
    // Straight into the output: the Base64 text is most of the message.
    const std::size_t dataStart = out.size();
    // Resize first so that encodeTo can write in place; the cast lets one template serve both
    // strings and Bytes.
    out.resize(dataStart + base64::encodedSize(frame.data.size()));
    base64::encodeTo(frame.data, reinterpret_cast<char*>(out.data() + dataStart));
    out.push_back('"');
    append(tail);
}

} // namespace

void writeAppending(const TerminalFrame& frame, Bytes& out) {
    appendText(frame, out);
}

std::string write(const TerminalFrame& frame) {
    std::string out;
    appendText(frame, out);
    return out;
}

std::optional<TerminalFrame> read(std::string_view text) {
    if (!take(text, head))
        return std::nullopt;
    std::optional<std::string_view> id;
    std::optional<std::string_view> data;
    // One pass per member, each key accepted once, so a repeated or unknown key gives nothing; a
    // comma is needed only before the second member.
    for (int member = 0; member < 2; ++member) {
        if (member == 1 && !take(text, ","))
            return std::nullopt;
        if (!id && take(text, sessionKey)) {
            id = takeUnescaped(text);
            if (!id)
                return std::nullopt;
        } else if (!data && take(text, dataKey)) {
            data = takeUnescaped(text);
            if (!data)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Anything but exactly the closing braces, spaces included, makes read give up.
    if (text != tail)
        return std::nullopt;
    auto sessionID = Uuid::parse(*id);
    if (!sessionID)
        return std::nullopt;
    auto bytes = base64::decode(*data);
    if (!bytes)
        return std::nullopt;
    return TerminalFrame{*sessionID, std::move(*bytes)};
}

} // namespace quorlin::terminalFrameText
