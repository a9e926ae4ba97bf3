#pragma once

#include "QuorlinCore/Transport/SelectedTransportPath.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorlin {

// One path of a connection as a path observer sees it.
struct TransportPathCandidate {
    bool isSelected = false; // the connection sends on this path now
    bool isDirect = false;   // a direct IP path
    bool isRelay = false;    // a path through a relay server
    std::uint64_t rttMilliseconds = 0;

    bool operator==(const TransportPathCandidate&) const = default;
};

// What a stream reports about its connection's path.
struct TransportPathSelection {
    SelectedTransportPath path = SelectedTransportPath::unknown;
    std::optional<std::uint64_t> rttMilliseconds;

    // The first selected candidate decides: direct, else relay, else unknown, with its
    // round-trip time; no selected candidate gives unknown without a round-trip time.
    static TransportPathSelection project(const std::vector<TransportPathCandidate>& candidates);

    bool operator==(const TransportPathSelection&) const = default;
};

} // namespace quorlin
