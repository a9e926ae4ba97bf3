#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlin {

// One thread that runs posted tasks one at a time, in order. The thread starts with the first
// task. Its loop holds only the queue's own state, so a task may drop the last reference to the
// object that owns the queue.
class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Ignored once `finish` has been called.
    void post(std::function<void()> task);
    // True on the queue's own thread.
    bool isCurrent() const;
    // Takes no more tasks, runs the queued ones (`runPending`) or drops them, and joins the
    // thread; on the queue's own thread it detaches it instead, and the loop ends after the
    // running task.
    void finish(bool runPending);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::string name_;
};

// Threads for one-off background work (each runs one task), all joined by `joinAll`.
class WorkerThreads {
public:
    explicit WorkerThreads(std::string name);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    void run(std::function<void()> task);
    // True on one of the workers.
    bool isCurrent();
    // Joins every worker; the calling thread, when it is one of them, is detached instead.
    void joinAll();

private:
    struct Worker;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::string name_;
};

} // namespace quorlin
