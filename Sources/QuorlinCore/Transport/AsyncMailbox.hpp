#pragma once

#include "QuorlinCore/Async/PendingCompletion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace quorlin {

// A queue that one receiver can wait on: elements posted from any thread are handed out oldest
// first; `finish()` makes an empty mailbox answer "nothing more". At most one receiver may wait
// in `next()` at a time (each mailbox here has one reader: a stream's read loop or an
// endpoint's accept loop). A waiting `next()` honours the cancellation of its task.
template <class T> class AsyncMailbox {
public:
    AsyncMailbox() = default;
    AsyncMailbox(const AsyncMailbox&) = delete;
    AsyncMailbox& operator=(const AsyncMailbox&) = delete;

    // Hands the element to the waiting receiver, or queues it. Elements posted after finish()
    // are still queued and handed out before next() starts answering nothing.
    void post(T element) {
        PendingCompletion<std::optional<T>> receiver;
        {
            std::lock_guard guard(lock_);
            if (!waiter_) {
                queue_.push_back(std::move(element));
                return;
            }
            receiver = std::move(waiter_);
        }
        receiver.complete({}, std::move(element));
    }

    // The oldest element; waits while the mailbox is empty and not finished; nothing once it is
    // empty and finished. Fails with operation_aborted when the waiting task is cancelled.
    asio::awaitable<std::optional<T>> next() {
        std::optional<T> ready;
        if (takeReady(ready))
            co_return ready;
        // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a
        // co_await expression twice.
        auto initiation = [this](auto handler) { this->wait(std::move(handler)); };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(boost::system::error_code, std::optional<T>)>(
            std::move(initiation), asio::use_awaitable);
    }

    // Marks the mailbox finished and wakes a waiting receiver with nothing; queued elements are
    // still handed out first.
    void finish() {
        PendingCompletion<std::optional<T>> receiver;
        {
            std::lock_guard guard(lock_);
            finished_ = true;
            receiver = std::move(waiter_);
        }
        receiver.complete({}, std::nullopt);
    }

private:
    // True when next() can answer at once, with `element` as the answer (nothing: finished).
    bool takeReady(std::optional<T>& element) {
        std::lock_guard guard(lock_);
        if (!queue_.empty()) {
            element.emplace(std::move(queue_.front()));
            queue_.pop_front();
            return true;
        }
        return finished_;
    }

    template <class Handler> void wait(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock guard(lock_);
        // Look again: a post or finish may have come since takeReady().
        if (!queue_.empty() || finished_) {
            std::optional<T> element;
            if (!queue_.empty()) {
                element = std::move(queue_.front());
                queue_.pop_front();
            }
            guard.unlock();
            PendingCompletion<std::optional<T>>(std::move(handler)).complete({}, std::move(element));
            return;
        }
        assert(!waiter_ && "a second receiver waits on one mailbox");
        const auto id = ++lastWaiterID_;
        if (slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) {
                PendingCompletion<std::optional<T>> receiver;
                {
                    std::lock_guard inner(lock_);
                    if (waiterID_ != id)
                        return;
                    receiver = std::move(waiter_);
                }
                receiver.complete(asio::error::operation_aborted, std::nullopt);
            });
        }
        waiter_ = PendingCompletion<std::optional<T>>(std::move(handler));
        waiterID_ = id;
    }

    std::mutex lock_; // guards the fields below
    std::deque<T> queue_;
    bool finished_ = false;
    PendingCompletion<std::optional<T>> waiter_;
    std::uint64_t waiterID_ = 0;
    std::uint64_t lastWaiterID_ = 0;
};

} // namespace quorlin
