#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorlin {

// Text for the device's clipboard made from bytes that came from the host: bounded, valid UTF-8,
// never empty, and free of control characters other than tab, line feed and carriage return.
class RemoteClipboardPayload {
public:
    // The byte limit for a clipboard payload.
    static constexpr std::int64_t maximumBytes = 4'096;

    // The payload of the first `maximumBytes` bytes of `content`; a character cut at the limit
    // is dropped whole (at most 3 bytes). None for empty content, a limit below 1, bytes that
    // are not UTF-8 elsewhere, or a control character other than tab, LF and CR.
    static std::optional<RemoteClipboardPayload> make(ByteView content, std::int64_t maximumBytes);

    const std::string& text() const { return text_; }
    // True when fewer bytes than given were used.
    bool wasTruncated() const { return wasTruncated_; }

    // The text on one line: runs of white space become single spaces, none at either end; past
    // 160 characters (user-perceived), the first 157 and "…".
    std::string preview() const;

    bool operator==(const RemoteClipboardPayload&) const = default;

private:
    RemoteClipboardPayload(std::string text, bool wasTruncated)
        : text_(std::move(text)), wasTruncated_(wasTruncated) {}

    std::string text_;
    bool wasTruncated_;
};

} // namespace quorlin
