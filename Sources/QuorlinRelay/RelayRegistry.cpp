/*
 * Maps each endpoint id to its current holder, with takeover and guarded release.
 */
#include "QuorlinRelay/RelayRegistry.hpp"

namespace quorlin::relay {

// try_emplace inserts only when the id is new. If A holds it and B claims, A is returned; if A
// claims again, null.
RelayPeer* RelayRegistry::claim(const EndpointKey& id, RelayPeer* peer) {
    auto [it, inserted] = holders_.try_emplace(id, peer);
    if (inserted)
        return nullptr;
    RelayPeer* previous = it->second;
    it->second = peer;
    return previous == peer ? nullptr : previous;
}

void RelayRegistry::release(const EndpointKey& id, const RelayPeer* peer) noexcept {
    const auto it = holders_.find(id);
    if (it != holders_.end() && it->second == peer)
        holders_.erase(it);
}

RelayPeer* RelayRegistry::find(const EndpointKey& id) const noexcept {
    const auto it = holders_.find(id);
    return it == holders_.end() ? nullptr : it->second;
}

} // namespace quorlin::relay
