#pragma once

#include "QuicTransport/EndpointId.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>

namespace quictransport::detail {

// The peers an endpoint hears through its relays, by the synthetic address that stands for each
// (relay slot and the first 64 bits of the peer's id), with the full id the relay needs to send.
//
// Anyone who can reach the relay can send from fresh ids, so ids are kept in two tables. A peer
// of a connection whose handshake completed, or one this endpoint dialled, is *known*: it stays
// while it is heard from or a live connection uses it, and is forgotten once it has been idle for
// the expiry time. Every other sender is *unproven* and lands in a small table that forgets its
// oldest entry to make room: enough to answer a handshake in progress (each datagram of the peer
// refreshes its entry, and brings it back if a flood pushed it out), never enough to lock a new
// peer out. Known entries have a cap of their own as a last resort; past it the longest idle one
// goes.
class RelayPeerTable {
public:
    using Key = boost::asio::ip::address_v6::bytes_type;
    struct Limits {
        std::size_t maxUnproven = 1024;
        std::size_t maxKnown = 16'384;
        // Known entries not heard from this long, with no live connection on them, are forgotten.
        std::uint64_t idleExpiryNanos = 120'000'000'000;
    };

    RelayPeerTable() = default;
    explicit RelayPeerTable(Limits limits) : limits_(limits) {}

    // A datagram from `id` arrived at `key`. False when the address belongs to another id (two ids
    // that share its 64 bits: the one already there keeps it) and the datagram must be dropped.
    bool heard(const Key& key, const EndpointId& id, std::uint64_t now);
    // A connection on `key` completed its handshake with `id`, or this endpoint dials `id`.
    void know(const Key& key, const EndpointId& id, std::uint64_t now);
    std::optional<EndpointId> find(const Key& key) const;

    // Forgets known entries idle for the expiry time whose address `inUse` does not claim.
    void expire(std::uint64_t now, const std::function<bool(const Key&)>& inUse);

    std::size_t knownCount() const noexcept { return known_.size(); }
    std::size_t unprovenCount() const noexcept { return unproven_.size(); }
    bool isKnown(const Key& key) const { return known_.contains(key); }

private:
    struct Known {
        EndpointId id;
        std::uint64_t lastHeard;
    };
    struct Unproven {
        EndpointId id;
        std::list<Key>::iterator age;
    };
    void evictIdlestKnown();

    Limits limits_;
    std::map<Key, Known> known_;
    std::map<Key, Unproven> unproven_;
    std::list<Key> unprovenAge_; // oldest first
};

} // namespace quictransport::detail
