#include "QuorlinCore/Client/TerminalBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace quorlin {
namespace {

constexpr auto kKeep = static_cast<std::size_t>(TerminalBuffer::maximumBytes);
constexpr auto kThreshold = static_cast<std::size_t>(TerminalBuffer::trimThresholdBytes);

} // namespace

void TerminalBuffer::append(ByteView bytes) {
    if (bytes.empty())
        return;
    // A view into our own bytes would be reallocated or moved under us below.
    const std::less<const std::uint8_t*> before;
    const auto* own = data_.data();
    if (own != nullptr && !before(bytes.data(), own) && before(bytes.data(), own + data_.size())) {
        const Bytes copy(bytes.begin(), bytes.end());
        append(copy);
        return;
    }

    const std::size_t length = data_.size() + bytes.size();
    if (length <= kThreshold) {
        // Grow towards the threshold, never past it, so a full buffer holds at most the
        // threshold in memory rather than whatever doubling would give.
        if (length > data_.capacity())
            data_.reserve(std::min(std::max(length, 2 * data_.capacity()), kThreshold));
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return;
    }

    // Keep the last kKeep bytes of the old bytes followed by the new ones, without first
    // appending a chunk that may be far larger than what is kept.
    const std::size_t excess = length - kKeep;
    if (bytes.size() >= kKeep) {
        data_.assign(bytes.end() - static_cast<std::ptrdiff_t>(kKeep), bytes.end());
    } else {
        const std::size_t fromOld = kKeep - bytes.size();
        std::memmove(data_.data(), data_.data() + (data_.size() - fromOld), fromOld);
        data_.resize(fromOld);
        data_.insert(data_.end(), bytes.begin(), bytes.end());
    }
    droppedBytes_ += static_cast<std::int64_t>(excess);
}

Bytes TerminalBuffer::slice(std::int64_t offset) const {
    // Compared before subtracting, so that no offset, however negative, overflows.
    const std::int64_t relative = offset < droppedBytes_ ? 0 : offset - droppedBytes_;
    if (relative >= static_cast<std::int64_t>(data_.size()))
        return {};
    return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(relative), data_.end());
}

} // namespace quorlin
