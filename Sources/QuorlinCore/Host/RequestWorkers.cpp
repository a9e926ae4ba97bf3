#include "QuorlinCore/Host/RequestWorkers.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace quorlin {

struct RequestWorkers::State {
    struct Queued {
        Job job;
        std::shared_ptr<BoundedProcess::StopSignal> stop;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Queued> queue;
    std::shared_ptr<BoundedProcess::StopSignal> stop = std::make_shared<BoundedProcess::StopSignal>();
    std::size_t running = 0;
    // Threads started so far, and those of them waiting for a job.
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t maxThreads = 1;
    bool closing = false;

    // One thread's life: it holds the state, so it may outlive the owner of the workers.
    static void serve(const std::shared_ptr<State>& state) {
        std::unique_lock guard(state->mutex);
        for (;;) {
            ++state->idle;
            state->changed.wait(guard, [&] { return state->closing || !state->queue.empty(); });
            --state->idle;
            if (state->closing)
                return;
            auto next = std::move(state->queue.front());
            state->queue.pop_front();
            ++state->running;
            guard.unlock();
            next.job(*next.stop);
            // The job's captures go before the count drops, so nothing of it is left behind.
            next = {};
            guard.lock();
            --state->running;
        }
    }
};

// The threads start with the jobs that need them: a host that is asked for nothing runs none.
RequestWorkers::RequestWorkers(std::size_t threads) : state_(std::make_shared<State>()) {
    state_->maxThreads = std::max<std::size_t>(1, threads);
}

RequestWorkers::~RequestWorkers() {
    cancel();
    std::lock_guard guard(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
}

void RequestWorkers::post(Job job) {
    std::lock_guard guard(state_->mutex);
    if (state_->closing)
        return;
    state_->queue.push_back({std::move(job), state_->stop});
    if (state_->idle < state_->queue.size() && state_->threads < state_->maxThreads) {
        ++state_->threads;
        std::thread([state = state_] { State::serve(state); }).detach();
    }
    state_->changed.notify_one();
}

std::size_t RequestWorkers::threads() const {
    std::lock_guard guard(state_->mutex);
    return state_->threads;
}

void RequestWorkers::cancel() {
    std::deque<State::Queued> dropped;
    std::shared_ptr<BoundedProcess::StopSignal> raised;
    {
        std::lock_guard guard(state_->mutex);
        dropped = std::exchange(state_->queue, {});
        raised = std::exchange(state_->stop, std::make_shared<BoundedProcess::StopSignal>());
    }
    raised->raise();
    // `dropped` goes here, outside the lock: its jobs' captures may post or release anything.
}

std::size_t RequestWorkers::pending() const {
    std::lock_guard guard(state_->mutex);
    return state_->queue.size() + state_->running;
}

} // namespace quorlin
