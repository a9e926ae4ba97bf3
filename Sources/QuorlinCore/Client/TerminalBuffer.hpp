#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstdint>

namespace quorlin {

// The recent raw output of one terminal or agent session, escape sequences included. Old bytes
// are dropped from the front in large steps; the count of dropped bytes keeps absolute offsets
// (counted from the first byte ever appended) meaningful for a reader that resumes with slice().
// Offsets and counts are 64-bit: a long session passes 2 GiB of output.
class TerminalBuffer {
public:
    // Bytes kept after a trim (256 KiB).
    static constexpr std::int64_t maximumBytes = 262'144;
    // A trim happens only once the retained bytes pass this (256 KiB + 64 KiB): the margin
    // means the retained bytes are copied at most once per 64 KiB appended.
    static constexpr std::int64_t trimThresholdBytes = maximumBytes + 65'536;

    TerminalBuffer() = default;

    // Adds `bytes` at the end, then drops the oldest bytes when the threshold is passed.
    void append(ByteView bytes);

    // The retained bytes from absolute offset `offset` to the end, as a buffer of its own. An
    // offset inside the dropped part (or negative) gives everything retained; one at or past
    // totalBytes() gives nothing.
    Bytes slice(std::int64_t offset) const;

    // The retained output, oldest first.
    const Bytes& data() const { return data_; }
    // How many bytes have been dropped from the front since the buffer was made.
    std::int64_t droppedBytes() const { return droppedBytes_; }
    // The absolute offset just past the last byte ever appended.
    std::int64_t totalBytes() const { return droppedBytes_ + static_cast<std::int64_t>(data_.size()); }

    bool operator==(const TerminalBuffer&) const = default;

private:
    Bytes data_;
    std::int64_t droppedBytes_ = 0;
};

} // namespace quorlin
