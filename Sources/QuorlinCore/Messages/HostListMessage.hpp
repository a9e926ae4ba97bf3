#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Messages/HostStateSummary.hpp"

#include <vector>

namespace quorlin {

// The complete list of configured remote hosts, in the order of the settings file.
struct HostListMessage {
    std::vector<HostStateSummary> hosts;

    Json toJson() const;
    static HostListMessage fromJson(const Json& value);
    bool operator==(const HostListMessage&) const = default;
};

} // namespace quorlin
