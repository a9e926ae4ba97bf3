#pragma once

// The message text of a terminal frame, written and read without a JSON tree. Terminal output
// is nearly all the traffic; for it, building and walking a document costs more than sealing.
// The text is the same JSON the general writer gives, so every reader understands it.

#include "QuorlinCore/Messages/TerminalFrame.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::terminalFrameText {

// {"terminalFrame":{"_0":{"sessionID":"<UUID>","data":"<Base64>"}}}
std::string write(const TerminalFrame& frame);

// The same text appended to `out`, which grows at most once.
void writeAppending(const TerminalFrame& frame, Bytes& out);

// The length of that text, in bytes.
std::size_t size(const TerminalFrame& frame);

// The frame, when `text` is exactly the form `write` gives (either member order) with a UUID and
// Base64 that read; nothing for any other text, which the general reader then decides on. For
// every text it accepts, the general reader gives the same frame.
std::optional<TerminalFrame> read(std::string_view text);

} // namespace quorlin::terminalFrameText
