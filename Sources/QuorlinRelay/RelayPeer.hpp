#pragma once

#include <cstdint>
#include <vector>

namespace quorlin::relay {

// A connection as the relay's routing sees it.
class RelayPeer {
public:
    virtual ~RelayPeer() = default;

    // Queues a received-datagram frame for this connection, or drops it when the queue is full or
    // the connection is closing.
    virtual void deliver(std::vector<std::uint8_t>&& frame) = 0;

    // Another connection proved this connection's endpoint id: close this one.
    virtual void replace() = 0;

    // The relay is stopping: close this connection.
    virtual void shutdown() = 0;
};

} // namespace quorlin::relay
