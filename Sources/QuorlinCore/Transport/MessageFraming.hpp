#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstddef>
#include <optional>
#include <vector>

// Delimits messages on a stream: every frame is a 4-byte big-endian payload length followed by
// that many payload bytes, with nothing else around it.
namespace quorlin::MessageFraming {

// The largest payload length a reader accepts, in bytes (16 MiB); 16,777,217 is refused.
inline constexpr std::size_t maxFrameSize = 16'777'216;

// Size of the length field in front of every payload, in bytes.
inline constexpr std::size_t headerSize = 4;

// The payload behind its length. Consults no limit; throws std::length_error for a payload of
// 2^32 bytes or more, whose length the field cannot hold.
Bytes frame(ByteView payload);

// The frame a writer may put on the stream: nothing for a payload above maxFrameSize, which the
// peer would refuse and which would leave its stream out of step.
std::optional<Bytes> frameChecked(ByteView payload);

// Removes every complete frame from the front of `buffer` and returns their payloads in stream
// order; an incomplete frame stays for the next call. A length above maxFrameSize empties the
// whole buffer (payloads cut before it are still returned). Never fails; linear in the size of
// the buffer however many frames it holds.
std::vector<Bytes> deframe(Bytes& buffer);

} // namespace quorlin::MessageFraming
