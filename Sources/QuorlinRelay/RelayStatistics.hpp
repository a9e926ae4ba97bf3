#pragma once

#include <atomic>
#include <cstdint>

namespace quorlin::relay {

// Counters of a running relay. Written on the relay's thread, readable from any thread.
struct RelayStatistics {
    std::atomic<std::uint64_t> connections{0};        // open TCP connections
    std::atomic<std::uint64_t> unwelcomed{0};         // open TCP connections not yet welcomed
    std::atomic<std::uint64_t> endpoints{0};          // proven connections holding an id
    std::atomic<std::uint64_t> refusedConnections{0}; // closed at once: a connection limit
    std::atomic<std::uint64_t> refusedProofs{0}; // bad signature, bad token or protocol error before welcome
    std::atomic<std::uint64_t> handshakeTimeouts{0};
    std::atomic<std::uint64_t> replaced{0};  // closed because another connection proved their id
    std::atomic<std::uint64_t> forwarded{0}; // datagrams queued for their receiver
    std::atomic<std::uint64_t> droppedQueueFull{0};
    std::atomic<std::uint64_t> droppedRate{0};   // past the receiver's rate
    std::atomic<std::uint64_t> heldForBudget{0}; // connections not read now: their budget is spent
    std::atomic<std::uint64_t> droppedNoReceiver{0};
    std::atomic<std::uint64_t> queuedBytes{0}; // bytes waiting in all send queues now
    std::atomic<std::uint64_t> stunAnswers{0};
    std::atomic<std::uint64_t> stunRefusedSmall{0}; // requests smaller than their answer
};

} // namespace quorlin::relay
