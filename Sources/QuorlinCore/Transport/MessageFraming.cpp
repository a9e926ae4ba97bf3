#include "QuorlinCore/Transport/MessageFraming.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quorlin::MessageFraming {

Bytes frame(ByteView payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a frame payload must be shorter than 2^32 bytes");
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes out;
    out.reserve(headerSize + payload.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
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

} // namespace quorlin::MessageFraming
