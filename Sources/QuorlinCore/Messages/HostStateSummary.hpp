#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Models/TunnelState.hpp"

#include <string>

namespace quorlin {

// One configured remote host as devices see it; `id` is the configured host's id.
struct HostStateSummary {
    Uuid id;
    std::string name;
    // The tunnel's state for a tunnel host; connected for every other host.
    TunnelState state;
    // Runs terminal and agent sessions over SSH.
    bool supportsPTY = false;
    // Offers a service session.
    bool supportsService = false;

    Json toJson() const;
    // The two flags read as false when missing or null.
    static HostStateSummary fromJson(const Json& value);
    bool operator==(const HostStateSummary&) const = default;
};

} // namespace quorlin
