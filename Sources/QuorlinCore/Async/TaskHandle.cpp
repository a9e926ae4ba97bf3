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
#include <optional>
#include <vector>

namespace quorlin {

struct TaskHandle::State {
    explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

    // Touched only on the strand: asio's cancellation signals are not thread-safe.
    asio::cancellation_signal signal;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> completed{false}; // the body has returned; set on the strand

    std::mutex mutex; // guards the four fields below
    // Let go of once the task has finished, so that a handle may outlive its execution context.
    std::optional<asio::strand<asio::any_io_executor>> strand;
    bool finished = false;
    std::uint64_t lastJoinerID = 0;
    std::vector<std::pair<std::uint64_t, PendingCompletion<>>> joiners;

    bool isFinished() {
        std::lock_guard guard(mutex);
        return finished;
    }

    // On the strand, while the coroutine's frames are still being torn down: the executor and
    // the signal's handlers are let go of (and joiners woken) only in a later turn.
    static void complete(const std::shared_ptr<State>& state) {
        state->completed = true;
        std::optional<asio::strand<asio::any_io_executor>> strand;
        {
            std::lock_guard guard(state->mutex);
            strand = state->strand;
        }
        asio::post(*strand, [state] {
            state->signal.slot().clear();
            std::vector<std::pair<std::uint64_t, PendingCompletion<>>> waiting;
            std::optional<asio::strand<asio::any_io_executor>> released;
            {
                std::lock_guard guard(state->mutex);
                state->finished = true;
                released.swap(state->strand);
                waiting.swap(state->joiners);
            }
            for (auto& [id, joiner] : waiting)
                joiner.complete({});
        });
    }
};

void TaskHandle::cancel() const {
    if (!state_ || state_->cancelled.exchange(true))
        return;
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
        std::lock_guard guard(state_->mutex);
        strand = state_->strand;
    }
    if (!strand)
        return;
    asio::post(*strand, [state = state_] {
        if (!state->completed)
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
        abortOnCancellation(handler, state, [id](auto& owner) {
            PendingCompletion<> taken;
            std::erase_if(owner.joiners, [&](auto& entry) {
                if (entry.first != id)
                    return false;
                taken = std::move(entry.second);
                return true;
            });
            return taken;
        });
        state->joiners.emplace_back(id, PendingCompletion<>(std::move(handler)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

TaskHandle spawnTask(const asio::any_io_executor& executor,
                     std::function<asio::awaitable<void>(TaskHandle self)> body) {
    auto state = std::make_shared<TaskHandle::State>(executor);
    TaskHandle handle(state);
    const auto strand = *state->strand;
    // co_spawn itself may run the body's first step inline (a fresh strand over an io_context
    // dispatches inline on the context's thread); posting first keeps spawning safe under a lock.
    asio::post(strand, [state, strand, handle, body = std::move(body)]() mutable {
        asio::co_spawn(
            strand, [body = std::move(body), handle]() { return body(handle); },
            asio::bind_cancellation_slot(
                state->signal.slot(), [state](std::exception_ptr) { TaskHandle::State::complete(state); }));
    });
    return handle;
}

} // namespace quorlin
