#pragma once

#include "QuorlinCore/Host/BoundedProcess.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace quorlin {

// A few threads for the blocking request work of the host (files, git, statistics), started as
// jobs come and then kept. A job gets
// the stop signal it runs under; the programs it starts through the bounded runner end when that
// signal is raised. Nobody ever waits for the threads: cancelling and destroying return at once,
// and a thread leaves as soon as its job has returned. Every member may be called from any thread.
class RequestWorkers {
public:
    using Job = std::function<void(const BoundedProcess::StopSignal& stop)>;

    explicit RequestWorkers(std::size_t threads);
    // Cancels everything and lets the threads go; does not wait for them.
    ~RequestWorkers();

    RequestWorkers(const RequestWorkers&) = delete;
    RequestWorkers& operator=(const RequestWorkers&) = delete;

    // Queues a job; it runs on one of the threads, in the order of posting.
    void post(Job job);

    // Drops every queued job and raises the stop signal of those running; jobs posted later run
    // under a new signal.
    void cancel();

    // Jobs queued or running, for tests.
    std::size_t pending() const;
    // Threads started so far (at most the number given; none before the first job), for tests.
    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quorlin
