#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace quorlin {

namespace asio = boost::asio;

// A handle to one asynchronous task: a coroutine running on a strand of its own. Copies share
// the task. Cancellation is cooperative and safe from any thread: `cancel()` marks the task at
// once (the body sees `isCancelled()`), and interrupts the operation it is suspended in, if
// that operation supports per-operation cancellation, on the task's own strand. After a
// cancellation every further suspension of the body fails with operation_aborted.
// Dropping every handle does not cancel the task. The handle of a finished task holds nothing
// of its executor and may outlive it; that of an unfinished task must not outlive the
// execution context it runs on.
class TaskHandle {
public:
    // A handle to no task: cancelling it does nothing, and it counts as finished.
    TaskHandle() = default;

    // Requests cancellation; idempotent, never blocks, never runs the task's code inline.
    void cancel() const;

    bool isCancelled() const;

    // True once the body has returned or thrown and the task has let go of its executor.
    bool isFinished() const;

    // Waits until the task has finished; fails with operation_aborted when the waiting task is
    // cancelled first. Returns at once for an empty handle.
    asio::awaitable<void> join() const;

    explicit operator bool() const { return state_ != nullptr; }

    struct State;

private:
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    friend TaskHandle spawnTask(const asio::any_io_executor& executor,
                                std::function<asio::awaitable<void>(TaskHandle self)> body);

    std::shared_ptr<State> state_;
};

// Starts `body` on a new strand over `executor` and returns at once; the body's first step is
// never run inline. The body gets a handle to its own task for its cancellation checks. An
// exception that leaves the body (cancellation included) ends the task quietly: bodies handle
// their own failures.
TaskHandle spawnTask(const asio::any_io_executor& executor,
                     std::function<asio::awaitable<void>(TaskHandle self)> body);

} // namespace quorlin
