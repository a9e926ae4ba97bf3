/*
 * Keeps two maps from synthetic address key to peer id: known entries carry a last-heard time, and
 * unproven entries are ordered by age in a list, each map entry holding its own list iterator so
 * refreshing or removing an entry needs no search. heard admits or refreshes senders, know
 * promotes a key to known and drops any unproven entry for it, find checks known before unproven,
 * and expire sweeps idle known entries. Through heard, a key never changes to a different id.
 */
#include "QuicTransport/detail/RelayPeers.hpp"

#include <algorithm>

namespace quictransport::detail {

bool RelayPeerTable::heard(const Key& key, const EndpointId& id, std::uint64_t now) {
    if (const auto known = known_.find(key); known != known_.end()) {
        if (!(known->second.id == id)) {
            return false;
        }
        known->second.lastHeard = now;
        return true;
    }
    if (const auto found = unproven_.find(key); found != unproven_.end()) {
        if (!(found->second.id == id)) {
            return false;
        }
        // Moving the key to the back of the list marks it as newest, so the eviction below takes
        // other keys first.
        unprovenAge_.splice(unprovenAge_.end(), unprovenAge_, found->second.age);
        return true;
    }
    if (limits_.maxUnproven == 0) {
        return false;
    }
    // Evicts from the front, where the oldest entries are. Example: with maxUnproven 2 and keys A
    // then B stored, a new key C removes A.
    while (unproven_.size() >= limits_.maxUnproven) {
        unproven_.erase(unprovenAge_.front());
        unprovenAge_.pop_front();
    }
    unprovenAge_.push_back(key);
    unproven_.emplace(key, Unproven{id, std::prev(unprovenAge_.end())});
    return true;
}

void RelayPeerTable::know(const Key& key, const EndpointId& id, std::uint64_t now) {
    if (const auto found = unproven_.find(key); found != unproven_.end()) {
        unprovenAge_.erase(found->second.age);
        unproven_.erase(found);
    }
    if (const auto known = known_.find(key); known != known_.end()) {
        // A handshake proved this id for the address now: it takes the address over.
        known->second = {id, now};
        return;
    }
    if (known_.size() >= limits_.maxKnown) {
        evictIdlestKnown();
    }
    known_.emplace(key, Known{id, now});
}

std::optional<EndpointId> RelayPeerTable::find(const Key& key) const {
    if (const auto known = known_.find(key); known != known_.end()) {
        return known->second.id;
    }
    if (const auto found = unproven_.find(key); found != unproven_.end()) {
        return found->second.id;
    }
    return std::nullopt;
}

void RelayPeerTable::expire(std::uint64_t now, const std::function<bool(const Key&)>& inUse) {
    std::erase_if(known_, [&](const auto& entry) {
        // A key claimed by inUse is kept however idle it is; an empty inUse function claims
        // nothing.
        return now - entry.second.lastHeard >= limits_.idleExpiryNanos && !(inUse && inUse(entry.first));
    });
}

void RelayPeerTable::evictIdlestKnown() {
    const auto idlest = std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
        return a.second.lastHeard < b.second.lastHeard;
    });
    if (idlest != known_.end()) {
        known_.erase(idlest);
    }
}

} // namespace quictransport::detail
