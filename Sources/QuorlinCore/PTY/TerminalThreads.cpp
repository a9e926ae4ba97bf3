/*
 * Runs background work on named threads in two shapes. SerialQueue starts one thread on the first
 * post and feeds it tasks in order through a State it shares with that thread, guarded by a mutex
 * and condition variable. WorkerThreads starts a fresh thread for each task and joins finished
 * ones on later runs. Both swallow what a task throws. Both join their threads on destruction, but
 * detach instead when the caller is itself one of those threads, because a thread cannot join
 * itself.
 */
#include "QuorlinCore/PTY/TerminalThreads.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace quorlin {
namespace {

void nameThisThread(const std::string& name) {
    // The kernel keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// An exception must not leave a thread; a task that throws simply ends there.
void runGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
    }
}

void joinOrDetach(std::thread& thread) {
    // A thread that was never started, or was already joined or detached, needs nothing.
    if (!thread.joinable())
        return;
    // Joining the calling thread would throw resource_deadlock_would_occur; detaching lets that
    // thread finish its current work and end on its own.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

} // namespace

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> tasks;
    bool finishing = false;
    // Read only once finishing is set; finish() overwrites it on its first call, so this default
    // is never consulted.
    bool runPending = true;
    std::thread::id threadID;
};

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()), name_(std::move(name)) {}

SerialQueue::~SerialQueue() {
    finish(false);
}

void SerialQueue::post(std::function<void()> task) {
    std::lock_guard guard(state_->mutex);
    if (state_->finishing)
        return;
    state_->tasks.push_back(std::move(task));
    if (!thread_.joinable()) {
        // The loop captures the shared State and the name by value, never this, so it keeps
        // working after a finish from its own thread has detached it and the SerialQueue is
        // destroyed.
        thread_ = std::thread([state = state_, name = name_] {
            nameThisThread(name);
            std::unique_lock lock(state->mutex);
            for (;;) {
                // The predicate also absorbs spurious wakeups: the thread runs only when there is
                // work or finish() was called.
                state->changed.wait(lock, [&] { return state->finishing || !state->tasks.empty(); });
                // While finishing with runPending, the loop drains the queue and returns when it
                // is empty; without runPending it returns even if tasks remain.
                if (state->tasks.empty() || (state->finishing && !state->runPending))
                    return;
                auto next = std::move(state->tasks.front());
                state->tasks.pop_front();
                // Unlocked while the task runs, so the task may post to this queue or call
                // finish() without deadlocking on the mutex.
                lock.unlock();
                runGuarded(next);
                next = nullptr; // may release the queue's owner; only `state` is used below
                lock.lock();
            }
        });
        state_->threadID = thread_.get_id();
    }
    state_->changed.notify_one();
}

bool SerialQueue::isCurrent() const {
    std::lock_guard guard(state_->mutex);
    return state_->threadID == std::this_thread::get_id();
}

void SerialQueue::finish(bool runPending) {
    {
        std::lock_guard guard(state_->mutex);
        // Only the first call decides runPending. After finish(false), a later finish(true) cannot
        // run the dropped tasks, and after finish(true), a later finish(false) does not clear
        // them.
        if (!state_->finishing) {
            state_->finishing = true;
            state_->runPending = runPending;
        }
        if (!state_->runPending)
            state_->tasks.clear();
    }
    state_->changed.notify_all();
    // When nothing was ever posted, thread_ is not joinable and this returns at once.
    joinOrDetach(thread_);
}

struct WorkerThreads::Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

WorkerThreads::WorkerThreads(std::string name) : name_(std::move(name)) {}

WorkerThreads::~WorkerThreads() {
    joinAll();
}

void WorkerThreads::run(std::function<void()> task) {
    std::lock_guard guard(mutex_);
    // Finished workers are joined here so that a long-lived owner does not collect them.
    std::erase_if(workers_, [](const std::unique_ptr<Worker>& worker) {
        // Only workers whose task has ended are joined; the id check keeps a worker that calls
        // run() from joining its own thread.
        if (!worker->done->load() || worker->thread.get_id() == std::this_thread::get_id())
            return false;
        worker->thread.join();
        return true;
    });
    auto worker = std::make_unique<Worker>();
    worker->thread = std::thread([task = std::move(task), done = worker->done, name = name_]() mutable {
        nameThisThread(name);
        runGuarded(task);
        // The task's captures are released before done is set, so by the time a later run() joins
        // and erases this worker, nothing the task held is still alive.
        task = nullptr;
        done->store(true);
    });
    workers_.push_back(std::move(worker));
}

bool WorkerThreads::isCurrent() {
    std::lock_guard guard(mutex_);
    return std::any_of(workers_.begin(), workers_.end(), [](const std::unique_ptr<Worker>& worker) {
        return worker->thread.get_id() == std::this_thread::get_id();
    });
}

void WorkerThreads::joinAll() {
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard guard(mutex_);
        // Joined after the lock is released, so a running worker that calls run() or isCurrent()
        // does not deadlock against this join.
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        joinOrDetach(worker->thread);
}

} // namespace quorlin
