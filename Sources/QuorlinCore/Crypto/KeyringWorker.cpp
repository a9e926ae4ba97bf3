#include "QuorlinCore/Crypto/KeyringWorker.hpp"

#include <thread>

namespace quorlin {

std::shared_ptr<KeyringWorker> KeyringWorker::create(Around around) {
    return std::shared_ptr<KeyringWorker>(new KeyringWorker(std::move(around)));
}

void KeyringWorker::post(std::function<void()> job) {
    const std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
    if (running_)
        return;
    try {
        std::thread([self = shared_from_this()] { self->drain(); }).detach();
    } catch (...) {
        jobs_.pop_back();
        throw;
    }
    running_ = true;
}

void KeyringWorker::drain() {
    for (;;) {
        try {
            if (around_)
                around_([this] { runQueued(); });
            else
                runQueued();
        } catch (...) {
            // The count itself failed (it only announces); the jobs still run, uncounted.
            runQueued();
        }
        // A job posted while the count was ending found this thread running: it runs here too.
        const std::lock_guard guard(mutex_);
        if (jobs_.empty()) {
            running_ = false;
            return;
        }
    }
}

void KeyringWorker::runQueued() {
    for (;;) {
        std::function<void()> job;
        {
            const std::lock_guard guard(mutex_);
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job hands its own failures on; one that escapes has nowhere else to go.
        }
    }
}

} // namespace quorlin
