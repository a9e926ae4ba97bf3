#include "QuorlinCore/Transport/MessageFraming.hpp"

#include "QuorlinCore/Coding/BytePool.hpp"
#include "QuorlinCore/Crypto/MessageCodec.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quorlin::MessageFraming {

namespace {

void putLength(std::uint32_t length, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(length >> 24);
    p[1] = static_cast<std::uint8_t>(length >> 16);
    p[2] = static_cast<std::uint8_t>(length >> 8);
    p[3] = static_cast<std::uint8_t>(length);
}

} // namespace

Bytes frame(ByteView payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a frame payload must be shorter than 2^32 bytes");
    }
    Bytes out;
    out.reserve(headerSize + payload.size());
    out.resize(headerSize);
    putLength(static_cast<std::uint32_t>(payload.size()), out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<std::shared_ptr<const Bytes>> encodeFrame(const QuorlinMessage& message,
                                                        const SessionCipher* cipher) {
    auto framed = BytePool::frames().take();
    framed->resize(headerSize); // the length goes in once the payload is there
    MessageCodec::encodeAppending(message, cipher, *framed);
    const std::size_t length = framed->size() - headerSize;
    if (length > maxFrameSize)
        return std::nullopt;
    putLength(static_cast<std::uint32_t>(length), framed->data());
    return std::shared_ptr<const Bytes>(std::move(framed));
}

std::optional<Bytes> frameChecked(ByteView payload) {
    if (payload.size() > maxFrameSize)
        return std::nullopt;
    return frame(payload);
}

namespace {

std::size_t lengthAt(const std::uint8_t* p) {
    return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
           std::size_t{p[3]};
}

// How many complete frames lie at the front of `buffer`, reading only their length fields, so
// that the result list is allocated once.
std::size_t countCompleteFrames(const Bytes& buffer) {
    std::size_t count = 0;
    std::size_t offset = 0;
    while (buffer.size() - offset >= headerSize) {
        const std::size_t length = lengthAt(buffer.data() + offset);
        if (length > maxFrameSize || buffer.size() - offset - headerSize < length)
            break;
        offset += headerSize + length;
        ++count;
    }
    return count;
}

} // namespace

std::vector<Bytes> deframe(Bytes& buffer) {
    std::vector<Bytes> payloads;
    payloads.reserve(countCompleteFrames(buffer));
    // Frames are cut by moving an offset; the consumed front is erased once at the end, so a
    // chunk of many small frames costs one pass instead of one shift of the rest per frame.
    std::size_t offset = 0;
    while (buffer.size() - offset >= headerSize) {
        const std::size_t length = lengthAt(buffer.data() + offset);
        if (length > maxFrameSize) {
            // The stream cannot be brought back into step: drop everything held.
            buffer.clear();
            return payloads;
        }
        if (buffer.size() - offset - headerSize < length)
            break;
        const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(offset + headerSize);
        payloads.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
        offset += headerSize + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return payloads;
}

std::span<std::uint8_t> InPlaceFrames::iterator::operator*() const {
    return {data_ + offset_ + headerSize, lengthAt(data_ + offset_)};
}

InPlaceFrames::iterator& InPlaceFrames::iterator::operator++() {
    offset_ += headerSize + lengthAt(data_ + offset_);
    return *this;
}

InPlaceFrames::InPlaceFrames(Bytes& buffer) : buffer_(buffer) {
    while (buffer_.size() - end_ >= headerSize) {
        const std::size_t length = lengthAt(buffer_.data() + end_);
        if (length > maxFrameSize) {
            refused_ = true;
            break;
        }
        if (buffer_.size() - end_ - headerSize < length)
            break;
        end_ += headerSize + length;
    }
}

InPlaceFrames::~InPlaceFrames() {
    if (refused_) {
        // The stream cannot be brought back into step: drop everything held.
        buffer_.clear();
        return;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
}

} // namespace quorlin::MessageFraming
