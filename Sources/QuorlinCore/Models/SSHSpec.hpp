#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorlin {

// How one SSH tunnel is made. Nothing here is checked: whoever starts the tunnel refuses what
// it cannot use (an empty host, a port outside 1...65535).
struct SSHSpec {
    // The destination handed to the SSH client unchanged.
    std::string host;
    std::optional<std::string> user;
    // Port on the remote machine's loopback address that the tunnel reaches.
    std::int64_t remotePort = 0;
    // Port on this machine's loopback address where the tunnel listens and is probed.
    std::int64_t localPort = 0;

    Json toJson() const;
    static SSHSpec fromJson(const Json& value);
    bool operator==(const SSHSpec&) const = default;
};

} // namespace quorlin
