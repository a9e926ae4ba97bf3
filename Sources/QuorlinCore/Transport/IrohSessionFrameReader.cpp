/*
 * Stream chunks are appended to one byte buffer with a read offset, and next() takes one frame at
 * a time off the front: a length read big-endian from the first four header bytes, then that many
 * payload bytes. The limit is checked as soon as the header is buffered. append() reclaims taken
 * bytes by clearing when everything is taken, or by erasing the front once it is large.
 * isPlausibleFramePayload screens payloads by flag byte and shape before decoding.
 */
#include "QuorlinCore/Transport/IrohSessionFrameReader.hpp"

#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"

namespace quorlin {
namespace {

// A sealed box is a 12-byte nonce, the ciphertext and a 16-byte tag.
constexpr std::size_t sealedOverhead = 12 + 16;

// Consumed bytes are dropped from the front only once they outweigh what is left, so that a
// chunk of many small frames is not moved once per frame.
constexpr std::size_t compactionThreshold = 64 * 1024;

bool isJsonSpace(std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

} // namespace

void IrohSessionFrameReader::append(ByteView chunk) {
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ >= compactionThreshold && offset_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

IrohSessionFrameReader::Status IrohSessionFrameReader::next(std::size_t limit, Bytes& payload) {
    const std::size_t available = buffer_.size() - offset_;
    if (available < MessageFraming::headerSize)
        return Status::incomplete;
    const auto* header = buffer_.data() + offset_;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    // Nothing is taken and the offset stays, so the same oversize header remains in front on every
    // later call.
    if (length > limit)
        return Status::oversize;
    if (available - MessageFraming::headerSize < length)
        return Status::incomplete;
    const auto* begin = header + MessageFraming::headerSize;
    payload.assign(begin, begin + length);
    offset_ += MessageFraming::headerSize + length;
    return Status::frame;
}

void IrohSessionFrameReader::clear() {
    buffer_.clear();
    offset_ = 0;
}

bool isPlausibleFramePayload(ByteView payload, const SessionCipher* cipher, std::size_t plainLimit) {
    if (payload.empty())
        return false;
    if (payload.front() == MessageCodec::sealedFlag)
        return cipher != nullptr && payload.size() >= 1 + sealedOverhead;
    if (payload.front() != MessageCodec::plainFlag || payload.size() > plainLimit)
        return false;
    std::size_t first = 1;
    std::size_t last = payload.size();
    while (first < last && isJsonSpace(payload[first]))
        ++first;
    while (last > first && isJsonSpace(payload[last - 1]))
        --last;
    // At least two bytes, so that the opening and closing braces cannot be the same byte: a lone
    // "{" after the flag fails.
    return last - first >= 2 && payload[first] == '{' && payload[last - 1] == '}';
}

} // namespace quorlin
