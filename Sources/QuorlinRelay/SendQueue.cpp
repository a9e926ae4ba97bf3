/*
 * Bounds one connection's waiting frames and mirrors each byte added or removed into the
 * relay-wide atomic, so that atomic tracks the sum over all live queues.
 */
#include "QuorlinRelay/SendQueue.hpp"

namespace quorlin::relay {

bool SendQueue::push(Frame&& frame) {
    if (bytes_ + frame.size() > limit_ || queuedBytes_.load() + frame.size() > budget_)
        return false;
    bytes_ += frame.size();
    queuedBytes_ += frame.size();
    frames_.push_back(std::move(frame));
    return true;
}

void SendQueue::pop() noexcept {
    account(frames_.front().size());
    frames_.pop_front();
}

void SendQueue::clear(bool keepFront) noexcept {
    // clear(true) stops at the one frame a pending write still reads; clear(false) empties the
    // queue.
    while (frames_.size() > (keepFront ? 1u : 0u)) {
        account(frames_.back().size());
        frames_.pop_back();
    }
}

void SendQueue::account(std::size_t removed) noexcept {
    bytes_ -= removed;
    queuedBytes_ -= removed;
}

} // namespace quorlin::relay
