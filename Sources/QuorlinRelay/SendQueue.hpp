#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quorlin::relay {

// The frames waiting to be written to one connection: at most `limit` bytes of them, and only
// while all queues of the relay together hold at most `budget` bytes. Keeps the relay's count of
// queued bytes up to date, including when it is destroyed with frames still in it.
class SendQueue {
public:
    using Frame = std::vector<std::uint8_t>;

    SendQueue(std::size_t limit, std::uint64_t budget, std::atomic<std::uint64_t>& queuedBytes) noexcept
        : limit_(limit), budget_(budget), queuedBytes_(queuedBytes) {}
    ~SendQueue() { queuedBytes_ -= bytes_; }

    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Appends `frame`; false (and `frame` untouched) when it would take this queue past its limit
    // or all queues past the budget.
    bool push(Frame&& frame);
    bool empty() const noexcept { return frames_.empty(); }
    std::size_t size() const noexcept { return frames_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    const Frame& front() const noexcept { return frames_.front(); }
    void pop() noexcept;
    // Drops every frame, except the front one when a write is still reading from it.
    void clear(bool keepFront) noexcept;

private:
    void account(std::size_t removed) noexcept;

    std::size_t limit_;
    std::uint64_t budget_;
    std::atomic<std::uint64_t>& queuedBytes_;
    std::size_t bytes_ = 0;
    std::deque<Frame> frames_;
};

} // namespace quorlin::relay
