#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace quictransport::detail {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Bytes written to a stream, kept until the peer acknowledges them: ngtcp2 refers to them, without
// copying, until then. The writer's buffers are held as they are (a frame sent to several streams
// is shared, never copied).
class SendBuffer {
public:
    void append(SharedBytes bytes);

    // Fills vectors with the bytes not yet handed to ngtcp2; returns how many were filled and
    // whether they cover everything unsent.
    std::size_t unsent(ngtcp2_vec* vectors, std::size_t capacity, bool& coversAll) const;
    void markSent(std::size_t count);
    // ngtcp2 reports acknowledged ranges in order and without overlap.
    void acknowledge(std::uint64_t offset, std::uint64_t length);

    std::uint64_t endOffset() const noexcept { return end_; }
    std::uint64_t sentOffset() const noexcept { return sent_; }
    std::uint64_t ackedOffset() const noexcept { return acked_; }
    bool hasUnsent() const noexcept { return sent_ < end_; }

private:
    std::deque<SharedBytes> chunks_;
    std::uint64_t base_ = 0; // stream offset of chunks_.front()[0]
    std::uint64_t sent_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t end_ = 0;
    std::size_t sendChunk_ = 0; // chunk holding sent_
    std::size_t sendPosition_ = 0;
};

// Bytes received in order and not yet read, in blocks so that a large window never needs one
// large reallocation. Emptied blocks are kept for reuse, so a steady transfer stops allocating.
class ReceiveBuffer {
public:
    void append(std::span<const std::uint8_t> data);
    // Moves every block to the end of target, leaving this buffer empty.
    void moveAllTo(ReceiveBuffer& target);
    // Takes over the emptied blocks other kept.
    void takeSparesFrom(ReceiveBuffer& other);
    // Copies out up to limit bytes, oldest first.
    Bytes take(std::size_t limit);
    void clear();
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    static constexpr std::size_t blockSize = 64 * 1024;
    static constexpr std::size_t maxSpares = 16;
    void recycle(Bytes block);

    std::deque<Bytes> blocks_;
    std::vector<Bytes> spares_;
    std::size_t head_ = 0; // read position in blocks_.front()
    std::size_t size_ = 0;
};

} // namespace quictransport::detail
