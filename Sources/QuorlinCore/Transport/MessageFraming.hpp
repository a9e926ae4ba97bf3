#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorlin {
class QuorlinMessage;
class SessionCipher;
} // namespace quorlin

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

// The whole frame of `message` as MessageCodec::encode gives its payload, written, sealed and
// framed in one buffer drawn from BytePool::frames(), whose storage goes back there when the last
// holder lets go: a steady stream of frames then costs no large allocation per frame. Nothing for
// a payload above maxFrameSize (as frameChecked). Throws what MessageCodec::encode throws.
std::optional<std::shared_ptr<const Bytes>> encodeFrame(const QuorlinMessage& message,
                                                        const SessionCipher* cipher);

// Removes every complete frame from the front of `buffer` and returns their payloads in stream
// order; an incomplete frame stays for the next call. A length above maxFrameSize empties the
// whole buffer (payloads cut before it are still returned). Never fails; linear in the size of
// the buffer however many frames it holds.
std::vector<Bytes> deframe(Bytes& buffer);

// The complete frames at the front of a receive buffer, handed out as views into the buffer
// itself instead of copies; a reader may change a payload's bytes where they lie (open it in
// place). When this range is destroyed it removes those frames from the buffer, or empties the
// buffer when a length above maxFrameSize stopped the cut, just as deframe does. The buffer must
// not be changed otherwise while the range lives. Iterate it once:
//     for (auto payload : MessageFraming::deframeInPlace(buffer)) ...
class InPlaceFrames {
public:
    class iterator {
    public:
        using value_type = std::span<std::uint8_t>;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        std::span<std::uint8_t> operator*() const;
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const { return offset_ == other.offset_; }

    private:
        friend class InPlaceFrames;
        iterator(std::uint8_t* data, std::size_t offset) : data_(data), offset_(offset) {}
        std::uint8_t* data_ = nullptr;
        std::size_t offset_ = 0;
    };

    explicit InPlaceFrames(Bytes& buffer);
    ~InPlaceFrames();
    InPlaceFrames(const InPlaceFrames&) = delete;
    InPlaceFrames& operator=(const InPlaceFrames&) = delete;

    iterator begin() const { return {buffer_.data(), 0}; }
    iterator end() const { return {buffer_.data(), end_}; }

private:
    Bytes& buffer_;
    std::size_t end_ = 0;  // where the last complete frame ends
    bool refused_ = false; // a length above maxFrameSize follows the complete frames
};

// The complete frames of `buffer` in place; see InPlaceFrames.
inline InPlaceFrames deframeInPlace(Bytes& buffer) {
    return InPlaceFrames(buffer);
}

} // namespace quorlin::MessageFraming
