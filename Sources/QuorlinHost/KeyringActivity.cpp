/*
 * Counts keyring work atomically and calls the change handler under a mutex, so replacing the
 * handler waits for a call that is under way.
 */
#include "QuorlinHost/KeyringActivity.hpp"

namespace quorlin {

void KeyringActivity::setOnChange(std::function<void()> handler) {
    const std::lock_guard guard(handlerMutex_);
    onChange_ = std::move(handler);
}

// shared_from_this needs the object to be owned by a shared_ptr already.
std::function<void(const std::function<void()>&)> KeyringActivity::around() {
    return [self = shared_from_this()](const std::function<void()>& work) { self->track(work); };
}

void KeyringActivity::began() {
    ++inFlight_;
    announce();
}

void KeyringActivity::ended() {
    --inFlight_;
    announce();
}

void KeyringActivity::announce() {
    const std::lock_guard guard(handlerMutex_);
    if (onChange_)
        onChange_();
}

} // namespace quorlin
