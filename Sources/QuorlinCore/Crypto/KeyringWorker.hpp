#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorlin {

// Runs keyring work one job after another, in the order it was posted, on a thread of its own,
// so that a later job (a reset) never overtakes an earlier one (a load whose write waits on a
// prompt) and the keyring ends up holding what the last job stored.
//
// Nothing joins that thread: a job may wait minutes on a keyring prompt, and quitting must not
// wait with it. The thread holds the worker, not its poster; it starts when a job comes to an
// idle worker and ends when none is left.
//
// Threads: post from any thread. Jobs must not throw; one that does is ended there, and the
// worker goes on with the next.
class KeyringWorker : public std::enable_shared_from_this<KeyringWorker> {
public:
    // Runs the given work counted as one keyring activity (see KeyringActivity in the tray
    // application); the jobs run as they are when empty.
    using Around = std::function<void(const std::function<void()>& work)>;

    static std::shared_ptr<KeyringWorker> create(Around around = {});

    KeyringWorker(const KeyringWorker&) = delete;
    KeyringWorker& operator=(const KeyringWorker&) = delete;

    // Queues `job`. Throws std::system_error when no thread can be started for it, and then
    // queues nothing.
    void post(std::function<void()> job);

private:
    explicit KeyringWorker(Around around) : around_(std::move(around)) {}
    // The thread's whole life: the queue until it is empty, counted as one activity.
    void drain();
    void runQueued();

    const Around around_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
};

} // namespace quorlin
