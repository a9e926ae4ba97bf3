/*
 * Byte buffers for stream data. SendBuffer keeps appended shared chunks in order and tracks a send
 * position (a chunk index and an offset), the total sent and the acknowledged end. unsent hands
 * ngtcp2 the bytes after the send position as ngtcp2_vec entries without copying, markSent
 * advances the position, and acknowledge releases front chunks that are fully acknowledged and
 * already passed. ReceiveBuffer stores incoming bytes in blocks of fixed capacity and reads them
 * in order from head_ inside the front block. Emptied blocks go to a capped spare list so later
 * appends reuse their storage.
 */
#include "QuicTransport/detail/StreamBuffers.hpp"

#include <algorithm>
#include <cstring>

namespace quictransport::detail {

void SendBuffer::append(SharedBytes bytes) {
    // A null or empty chunk is ignored, so every stored chunk has at least one byte.
    if (!bytes || bytes->empty()) {
        return;
    }
    end_ += bytes->size();
    chunks_.push_back(std::move(bytes));
}

// Fills at most capacity vectors, one per chunk, starting at the send position; coversAll tells
// the caller whether every unsent byte fit. Example: with chunks of 10 and 20 bytes, the position
// at chunk 0 offset 4 and capacity 1, one 6-byte vector is returned and coversAll is false.
std::size_t SendBuffer::unsent(ngtcp2_vec* vectors, std::size_t capacity, bool& coversAll) const {
    std::size_t count = 0;
    std::size_t chunk = sendChunk_;
    std::size_t position = sendPosition_;
    while (count < capacity && chunk < chunks_.size()) {
        const auto& bytes = *chunks_[chunk];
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
    // Example: with the position at offset 4 of a 10-byte chunk 0, marking 8 bytes moves it to
    // chunk 1, offset 2.
    while (count > 0 && sendChunk_ < chunks_.size()) {
        const std::size_t left = chunks_[sendChunk_]->size() - sendPosition_;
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
    // The sendChunk_ > 0 condition keeps the chunk under the send position. Each pop lowers
    // sendChunk_ by one, so the index still names the same chunk.
    while (!chunks_.empty() && base_ + chunks_.front()->size() <= acked_ && sendChunk_ > 0) {
        base_ += chunks_.front()->size();
        chunks_.pop_front();
        --sendChunk_;
    }
}

void ReceiveBuffer::append(std::span<const std::uint8_t> data) {
    size_ += data.size();
    while (!data.empty()) {
        // A new block comes from the spares when there are any. Each block is filled to its
        // capacity before the next one starts.
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
            if (spares_.empty()) {
                blocks_.emplace_back().reserve(blockSize);
            } else {
                blocks_.push_back(std::move(spares_.back()));
                spares_.pop_back();
            }
        }
        auto& block = blocks_.back();
        const std::size_t count = std::min(data.size(), block.capacity() - block.size());
        block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
        data = data.subspan(count);
    }
}

void ReceiveBuffer::moveAllTo(ReceiveBuffer& target) {
    if (blocks_.empty()) {
        return;
    }
    // head_ is nonzero only if the buffer was read from; those already-read bytes are cut off so
    // the moved blocks hold only unread data.
    if (head_ != 0) {
        // Only a buffer that was never read from is moved; keep the invariant simple.
        blocks_.front().erase(blocks_.front().begin(),
                              blocks_.front().begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    for (auto& block : blocks_) {
        target.blocks_.push_back(std::move(block));
    }
    target.size_ += size_;
    blocks_.clear();
    size_ = 0;
}

void ReceiveBuffer::takeSparesFrom(ReceiveBuffer& other) {
    // Takes spares only until this buffer holds maxSpares; the rest stay with other.
    while (!other.spares_.empty() && spares_.size() < maxSpares) {
        spares_.push_back(std::move(other.spares_.back()));
        other.spares_.pop_back();
    }
}

void ReceiveBuffer::recycle(Bytes block) {
    // Blocks smaller than blockSize are freed rather than kept, so reused blocks always have full
    // capacity; beyond maxSpares, blocks are freed as well.
    if (spares_.size() < maxSpares && block.capacity() >= blockSize) {
        block.clear();
        spares_.push_back(std::move(block));
    }
}

// Copies out at most limit bytes in arrival order; take(0) on any buffer, or take on an empty one,
// returns an empty vector.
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
        // A fully read front block is recycled, and head_ restarts at the next block.
        if (head_ == front.size()) {
            recycle(std::move(front));
            blocks_.pop_front();
            head_ = 0;
        }
    }
    size_ -= out.size();
    return out;
}

void ReceiveBuffer::clear() {
    // Every block is offered to recycle, so up to maxSpares of them are kept for later appends.
    while (!blocks_.empty()) {
        recycle(std::move(blocks_.front()));
        blocks_.pop_front();
    }
    head_ = 0;
    size_ = 0;
}

} // namespace quictransport::detail
