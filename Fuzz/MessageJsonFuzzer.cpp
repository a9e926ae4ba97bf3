// Reads arbitrary text as a message, the way a plain frame from an unpaired peer is read. The
// reader must agree with the general JSON reader (terminal frames take a shortcut), and a
// message that reads must write and read back to an equal message.

#include "QuorlinCore/Messages/QuorlinMessage.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace quorlin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<QuorlinMessage> message;
    try {
        message = QuorlinMessage::fromJsonText(text);
    } catch (const DecodingError&) {
    }
    std::optional<QuorlinMessage> general;
    try {
        general = QuorlinMessage::fromJson(json::parse(text));
    } catch (const DecodingError&) {
    }
    if (message.has_value() != general.has_value())
        std::abort();
    if (!message)
        return 0;
    if (!(*message == *general))
        std::abort();
    const std::string written = message->toJsonText();
    if (!(QuorlinMessage::fromJsonText(written) == *message))
        std::abort();
    return 0;
}
