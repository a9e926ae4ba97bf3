#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Models/ConnectionConfig.hpp"

#include <optional>
#include <string>

namespace quorlin {

// One further machine the host can reach for a paired device. Entries are written by hand into
// the settings file; devices and the tunnel keeper name them by `id`.
struct RemoteHostConfig {
    Uuid id;
    std::string name;
    // Whether the tunnel keeper opens this host's tunnel (tunnel kinds only).
    bool enabled = false;
    ConnectionConfig connection;
    // Stored and written back; nothing acts on it.
    std::optional<AgentKind> defaultAgentKind;

    // True for the two kinds that need an SSH tunnel.
    bool requiresTunnel() const;
    // The tunnel's SSH details for the two tunnel kinds; absent for the others.
    std::optional<SSHSpec> sshSpec() const;

    Json toJson() const;
    static RemoteHostConfig fromJson(const Json& value);
    // Every field counts: a tunnel host whose name or flag changed is a changed host.
    bool operator==(const RemoteHostConfig&) const = default;
};

} // namespace quorlin
