#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <cstdint>
#include <vector>

namespace quorlin {

// The host's system figures, taken when the request arrives. Memory is in units of 10^9 bytes.
struct SystemStats {
    double loadAverage1;
    double loadAverage5;
    double loadAverage15;
    // Whole seconds since boot, fraction dropped.
    std::int64_t uptimeSeconds;
    double memoryActiveGB;
    double memoryFreeGB;
    double memoryTotalGB;
    // Listening TCP ports, ascending, each once.
    std::vector<std::int64_t> listeningPorts;
    // False when the memory counters could not be read; active and free are then 0.
    bool memoryAvailable;
    // False when the listening ports could not be obtained; the list is then empty.
    bool listeningPortsAvailable;

    // Fails with EncodingError when a real figure is not finite.
    Json toJson() const;
    // The two availability flags read as true when missing or null, so older hosts that never
    // sent them are taken as having had the figures.
    static SystemStats fromJson(const Json& value);
    bool operator==(const SystemStats&) const = default;
};

} // namespace quorlin
