/*
 * Keeps virtual time in one shared, mutex-guarded state: a start date, the time elapsed since it,
 * and the sleepers waiting for a deadline. The clocks and sleeps handed out hold that state, so
 * they outlive the VirtualClock. A sleep records its duration and then either ends at once, when
 * the duration is zero or negative, or parks its completion until a deadline. advance moves
 * elapsed forward and completes the parked sleepers whose deadline is reached. Completions are
 * resumed outside the lock, on each sleeper's own executor.
 */
#include "QuorlinCore/Async/VirtualClock.hpp"

#include "QuorlinCore/Async/PendingCompletion.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace quorlin {

struct VirtualClock::State {
    // The id lets a cancellation remove exactly its own sleeper; the deadline is measured on the
    // elapsed scale, counting from start.
    struct Sleeper {
        std::uint64_t id;
        std::chrono::nanoseconds deadline;
        PendingCompletion<> completion;
    };

    mutable std::mutex mutex; // guards every field below
    Date start;
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t lastSleeperID = 0;
    std::vector<Sleeper> sleepers;
    std::vector<std::chrono::nanoseconds> requested;
};

namespace {

asio::awaitable<void> virtualSleep(std::shared_ptr<VirtualClock::State> state,
                                   std::chrono::nanoseconds duration) {
    // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a co_await
    // expression twice.
    auto initiation = [state, duration](auto handler) {
        std::unique_lock guard(state->mutex);
        // Recorded before the zero check, so requestedSleeps also lists zero and negative
        // requests.
        state->requested.push_back(duration);
        if (duration <= std::chrono::nanoseconds::zero()) {
            guard.unlock();
            PendingCompletion<>(std::move(handler)).complete({});
            return;
        }
        const auto id = ++state->lastSleeperID;
        abortOnCancellation(handler, state, [id](auto& owner) {
            PendingCompletion<> taken;
            std::erase_if(owner.sleepers, [&](auto& sleeper) {
                if (sleeper.id != id)
                    return false;
                taken = std::move(sleeper.completion);
                return true;
            });
            return taken;
        });
        // The deadline is elapsed plus duration: at elapsed 3s, a 2s sleep waits for 5s, and an
        // advance that brings elapsed to exactly 5s ends it.
        state->sleepers.push_back({id, state->elapsed + duration, PendingCompletion<>(std::move(handler))});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

} // namespace

VirtualClock::VirtualClock(Date start) : state_(std::make_shared<State>()) {
    state_->start = start;
}

Clock VirtualClock::clock() const {
    return [state = state_] {
        std::lock_guard guard(state->mutex);
        return state->start + std::chrono::duration_cast<Date::duration>(state->elapsed);
    };
}

Sleep VirtualClock::sleep() const {
    return [state = state_](std::chrono::nanoseconds duration) { return virtualSleep(state, duration); };
}

Date VirtualClock::now() const {
    return clock()();
}

void VirtualClock::advance(std::chrono::nanoseconds by) {
    std::vector<State::Sleeper> due;
    {
        std::lock_guard guard(state_->mutex);
        state_->elapsed += by;
        // Stable, so the sleepers still waiting keep their order at the front; the tail holds
        // those whose deadline is at or before elapsed.
        auto split =
            std::stable_partition(state_->sleepers.begin(), state_->sleepers.end(),
                                  [&](const State::Sleeper& s) { return s.deadline > state_->elapsed; });
        std::move(split, state_->sleepers.end(), std::back_inserter(due));
        state_->sleepers.erase(split, state_->sleepers.end());
    }
    // Sorted outside the lock; sleeps with equal deadlines keep the order in which they were
    // asked.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
    // Completing only posts each waiter to its own executor, so no sleeper resumes inside advance.
    for (auto& sleeper : due)
        sleeper.completion.complete({});
}

std::vector<std::chrono::nanoseconds> VirtualClock::requestedSleeps() const {
    std::lock_guard guard(state_->mutex);
    return state_->requested;
}

std::size_t VirtualClock::pendingSleeps() const {
    std::lock_guard guard(state_->mutex);
    return state_->sleepers.size();
}

} // namespace quorlin
