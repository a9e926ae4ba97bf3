#include "QuicTransport/detail/StreamBuffers.hpp"

#include <algorithm>
#include <cstring>

namespace quictransport::detail {

void SendBuffer::append(Bytes bytes) {
    if (bytes.empty()) {
        return;
    }
    end_ += bytes.size();
    chunks_.push_back(std::move(bytes));
}

std::size_t SendBuffer::unsent(ngtcp2_vec* vectors, std::size_t capacity, bool& coversAll) const {
    std::size_t count = 0;
    std::size_t chunk = sendChunk_;
    std::size_t position = sendPosition_;
    while (count < capacity && chunk < chunks_.size()) {
        auto& bytes = chunks_[chunk];
        vectors[count].base = const_cast<std::uint8_t*>(bytes.data() + position);
        vectors[count].len = bytes.size() - position;
        ++count;
        ++chunk;
        position = 0;
    }
    coversAll = chunk >= chunks_.size();
    return count;
}

void SendBuffer::markSent(std::size_t count) {
    sent_ += count;
    while (count > 0 && sendChunk_ < chunks_.size()) {
        const std::size_t left = chunks_[sendChunk_].size() - sendPosition_;
        if (count < left) {
            sendPosition_ += count;
            return;
        }
        count -= left;
        ++sendChunk_;
        sendPosition_ = 0;
    }
}

void SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) {
    acked_ = std::max(acked_, offset + length);
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_ && sendChunk_ > 0) {
        base_ += chunks_.front().size();
        chunks_.pop_front();
        --sendChunk_;
    }
}

void ReceiveBuffer::append(std::span<const std::uint8_t> data) {
    size_ += data.size();
    while (!data.empty()) {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
            blocks_.emplace_back().reserve(blockSize);
        }
        auto& block = blocks_.back();
        const std::size_t count = std::min(data.size(), block.capacity() - block.size());
        block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
        data = data.subspan(count);
    }
}

Bytes ReceiveBuffer::take(std::size_t limit) {
    const std::size_t wanted = std::min(limit, size_);
    Bytes out;
    out.reserve(wanted);
    while (out.size() < wanted) {
        auto& front = blocks_.front();
        const std::size_t count = std::min(wanted - out.size(), front.size() - head_);
        out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(head_),
                   front.begin() + static_cast<std::ptrdiff_t>(head_ + count));
        head_ += count;
        if (head_ == front.size()) {
            // A full block is done with; the block being filled stays for further appends.
            if (blocks_.size() > 1 || front.size() == front.capacity()) {
                blocks_.pop_front();
            } else {
                front.clear();
            }
            head_ = 0;
        }
    }
    size_ -= out.size();
    return out;
}

void ReceiveBuffer::clear() {
    blocks_.clear();
    head_ = 0;
    size_ = 0;
}

} // namespace quictransport::detail
