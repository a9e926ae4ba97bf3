#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace quorlin {

class SessionCipher;

// Cuts the frames of one stream out of the chunks it receives, one frame at a time, so that
// the limit of each frame can depend on what the stream has proven by then. A frame's length
// is checked as soon as its header is in, before its payload is buffered.
class IrohSessionFrameReader {
public:
    enum class Status {
        frame,      // a complete payload was taken
        incomplete, // more bytes are needed
        oversize,   // the frame in front announces more than the limit; nothing was taken
    };

    void append(ByteView chunk);

    // Takes the next complete frame whose length is within `limit` into `payload`.
    Status next(std::size_t limit, Bytes& payload);

    // Forgets everything buffered.
    void clear();

    // Whether bytes of a frame not yet complete are buffered.
    bool hasPartial() const { return offset_ < buffer_.size(); }

private:
    Bytes buffer_;
    std::size_t offset_ = 0; // the bytes before it are taken
};

// Whether a frame payload is worth handing to the decoder, judged without parsing or opening
// it: never empty, a known flag, a sealed box at least as long as its nonce and tag and only
// with a key to open it, and plain text that could be a JSON object (no longer than
// `plainLimit`). Refusing the obvious failures here costs no exception per bad frame.
bool isPlausibleFramePayload(ByteView payload, const SessionCipher* cipher, std::size_t plainLimit);

} // namespace quorlin
