#pragma once

#include "QuorlinRelay/Protocol/RelayFrame.hpp"

#include <cstddef>
#include <map>

namespace quorlin::relay {

class RelayPeer;

// Which connection holds which endpoint id. Only proven connections are entered, so only a proven
// connection can take an id over. An ordered map: ids are chosen by clients, so a hash table
// could be flooded into one bucket.
class RelayRegistry {
public:
    // Makes `peer` the holder of `id`; gives the previous holder (to be closed), or null.
    RelayPeer* claim(const EndpointKey& id, RelayPeer* peer);

    // Removes `id` if `peer` still holds it; a replaced connection's end leaves its successor be.
    void release(const EndpointKey& id, const RelayPeer* peer) noexcept;

    RelayPeer* find(const EndpointKey& id) const noexcept;

    std::size_t size() const noexcept { return holders_.size(); }

private:
    std::map<EndpointKey, RelayPeer*> holders_;
};

} // namespace quorlin::relay
