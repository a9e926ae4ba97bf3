#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace quorlin {

// Loads a secret key once, on first demand, and keeps it for the life of this object. A failed
// load is not remembered: the next call loads again.
//
// Threads: value() may be called from several threads at once; the lock is held for the whole
// load, so concurrent first calls load once and the others wait for that key. Because the load
// usually reads the keychain and blocks, call value() where blocking is allowed (the blocking
// pool), not from an event loop.
class FirstLoadedSecretKey {
public:
    using Load = std::function<Bytes()>;
    // Runs the given work counted as one keyring activity.
    using Around = std::function<void(const std::function<void()>& work)>;

    explicit FirstLoadedSecretKey(Load load) : load_(std::move(load)) {}
    // Until a key is loaded, each call of value() runs inside `around` as a whole, its wait for
    // another caller's load included: a caller held behind a keyring prompt counts as well.
    FirstLoadedSecretKey(Load load, Around around) : load_(std::move(load)), around_(std::move(around)) {}
    FirstLoadedSecretKey(const FirstLoadedSecretKey&) = delete;
    FirstLoadedSecretKey& operator=(const FirstLoadedSecretKey&) = delete;
    // Wipes the kept key.
    ~FirstLoadedSecretKey();

    // The key; throws whatever the load throws, unchanged.
    Bytes value();

private:
    Bytes loadedValue();

    std::mutex lock_;
    Load load_;
    Around around_;
    std::optional<Bytes> loaded_;
    std::atomic<bool> hasKey_{false};
};

} // namespace quorlin
