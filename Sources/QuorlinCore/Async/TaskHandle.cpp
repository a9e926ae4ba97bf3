#include "QuorlinCore/Async/TaskHandle.hpp"

#include "QuorlinCore/Async/PendingCompletion.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorlin {

struct TaskHandle::State {
    explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

    asio::strand<asio::any_io_executor> strand;
    // Touched only on the strand: asio's cancellation signals are not thread-safe.
    asio::cancellation_signal signal;
    std::atomic<bool> cancelled{false};

    std::mutex mutex; // guards the three fields below
    bool finished = false;
    std::uint64_t lastJoinerID = 0;
    std::vector<std::pair<std::uint64_t, PendingCompletion<>>> joiners;

    bool isFinished() {
        std::lock_guard guard(mutex);
        return finished;
    }

    void finish() {
        std::vector<std::pair<std::uint64_t, PendingCompletion<>>> waiting;
        {
            std::lock_guard guard(mutex);
            finished = true;
            waiting.swap(joiners);
        }
        for (auto& [id, joiner] : waiting)
            joiner.complete({});
    }
};

void TaskHandle::cancel() const {
    if (!state_ || state_->cancelled.exchange(true))
        return;
    asio::post(state_->strand, [state = state_] {
        // A finished task's signal may still hold handlers of the torn-down coroutine.
        if (!state->isFinished())
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::isCancelled() const {
    return state_ && state_->cancelled.load();
}

bool TaskHandle::isFinished() const {
    return !state_ || state_->isFinished();
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_)
        co_return;
    auto state = state_;
    // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a co_await
    // expression twice.
    auto initiation = [state](auto handler) {
        std::unique_lock guard(state->mutex);
        if (state->finished) {
            guard.unlock();
            PendingCompletion<>(std::move(handler)).complete({});
            return;
        }
        const auto id = ++state->lastJoinerID;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) {
                auto owner = weak.lock();
                if (!owner)
                    return;
                PendingCompletion<> taken;
                {
                    std::lock_guard inner(owner->mutex);
                    std::erase_if(owner->joiners, [&](auto& entry) {
                        if (entry.first != id)
                            return false;
                        taken = std::move(entry.second);
                        return true;
                    });
                }
                taken.complete(asio::error::operation_aborted);
            });
        }
        state->joiners.emplace_back(id, PendingCompletion<>(std::move(handler)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

TaskHandle spawnTask(const asio::any_io_executor& executor,
                     std::function<asio::awaitable<void>(TaskHandle self)> body) {
    auto state = std::make_shared<TaskHandle::State>(executor);
    TaskHandle handle(state);
    // co_spawn itself may run the body's first step inline (a fresh strand over an io_context
    // dispatches inline on the context's thread); posting first keeps spawning safe under a lock.
    asio::post(state->strand, [state, handle, body = std::move(body)]() mutable {
        asio::co_spawn(
            state->strand, [body = std::move(body), handle]() { return body(handle); },
            asio::bind_cancellation_slot(state->signal.slot(),
                                         [state](std::exception_ptr) { state->finish(); }));
    });
    return handle;
}

} // namespace quorlin
