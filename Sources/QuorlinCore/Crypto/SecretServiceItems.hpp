#pragma once

// Generic-password items in the user's keyring through the freedesktop Secret Service (libsecret).
// An item is named by two attributes only, "service" and "account", under one schema; its secret
// is stored as raw bytes ("application/octet-stream"), so keys survive byte for byte.
//
// Every call blocks: it talks D-Bus and may wait while the keyring shows an unlock prompt. Call it
// only from a thread that may block (a worker or blocking pool), never from the GUI thread or the
// transport's event loop. Any number of threads may call at once; nothing here holds state.
// A call never waits without end: reaching the bus and the service is bounded by `Limits::connect`,
// and a missing session bus fails at once. Once connected, an operation may wait as long as the
// keyring's prompt stays open (the user may be away; cancelling an open prompt has made
// gnome-keyring abort), but it ends, as unavailable, when the keyring's service leaves the bus
// (its name loses its owner or changes hands) or the bus stops answering.

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorlin::secretService {

struct ItemName {
    std::string service;
    std::string account;
};

struct Limits {
    // Connecting to the session bus and starting the secret service on demand.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // While an operation runs, how long the bus may take to say whether the keyring's service is
    // still there; a bus that takes longer cannot be reached, and the operation ends.
    std::chrono::milliseconds answer{std::chrono::seconds(10)};
};

struct Outcome {
    std::int32_t status = keychainStatus::success;
    // What the keyring answered, in words; empty on success. Never holds secret bytes.
    std::string detail;
};

struct LookupOutcome : Outcome {
    std::optional<Bytes> bytes;
};

// The item's bytes (status success), or itemNotFound, or the reason it could not be read.
LookupOutcome lookup(const ItemName& name, const Limits& limits);

// Replaces the secret of every item with this name; itemNotFound when there is none, and then
// nothing is written. A locked item that stays locked gives `locked` and nothing is changed.
Outcome update(ByteView bytes, const ItemName& name, const Limits& limits);

// Stores a new item in the default collection (an existing one of the same name is replaced).
Outcome add(ByteView bytes, const ItemName& name, const Limits& limits);

// Deletes every item with this name; itemNotFound when there was none. A locked item that stays
// locked gives `locked` and nothing is deleted.
Outcome remove(const ItemName& name, const Limits& limits);

// Whether a thread of an operation is inside the keyring library now, one whose caller has
// already been answered (the keyring's service left the bus while it waited on a prompt)
// included. A process must not run its exit's destructors under such a thread.
bool operationsInFlight();

} // namespace quorlin::secretService
