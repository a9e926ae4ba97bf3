#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Models/RelayConfiguration.hpp"
#include "QuorlinCore/Models/RemoteHostConfig.hpp"

#include <vector>

namespace quorlin {

// Everything the host keeps about its configuration: the remote hosts written into the settings
// file by hand, and the relay setting.
//
// JSON: {"remoteHosts": [...], "relay": {...}}, both always written. Reading takes a missing or
// null member as its default (no hosts, n0Default) and ignores unknown members; a malformed
// member or host entry fails the whole document, and so do two hosts with the same id, which
// devices and the tunnel keeper could not tell apart.
struct HostSettings {
    std::vector<RemoteHostConfig> remoteHosts;
    RelayConfiguration relay = RelayConfiguration::defaultValue();

    // No remote hosts and n0Default.
    static HostSettings defaultValue() { return {}; }

    Json toJson() const;
    static HostSettings fromJson(const Json& value);
    bool operator==(const HostSettings&) const = default;
};

} // namespace quorlin
