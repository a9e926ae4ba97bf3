#pragma once

#include "QuorlinCore/Crypto/KeychainBacking.hpp"
#include "QuorlinCore/Crypto/SecretServiceItems.hpp"

namespace quorlin {

// The user's keyring through the freedesktop Secret Service: one item per service and account,
// named by those two attributes only, its secret kept as raw bytes.
//
// Statuses (KeychainStatus.hpp): 0 success, -25300 no such item, and our own fixed codes -25308
// (the collection stayed locked), -25291 (no session bus, no secret service, no default
// collection, or no answer in time) and -26276 (any other refusal).
//
// Threads: every operation blocks on D-Bus and may wait while the keyring asks the user to unlock
// it (bounded by `Limits`). Call it from a thread that may block, such as the engine's blocking
// pool, never from the GUI thread or the transport's event loop. It holds no state, so any
// number of threads may call it at once.
class SystemKeychain final : public KeychainBacking {
public:
    using Limits = secretService::Limits;

    SystemKeychain() = default;
    // Tests shorten the limits; the program uses the defaults.
    explicit SystemKeychain(Limits limits) : limits_(limits) {}

    // Absent for a missing item; throws KeychainBackingError with the status of every failure.
    std::optional<Bytes> lookup(std::string_view service, std::string_view account) const override;
    // Replaces the item's secret, or adds an item when there is none. Throws KeychainBackingError.
    void write(ByteView bytes, std::string_view service, std::string_view account) override;
    // Deletes the item; a missing one is no error. Throws KeychainBackingError.
    void remove(std::string_view service, std::string_view account) override;

private:
    Limits limits_;
};

} // namespace quorlin
