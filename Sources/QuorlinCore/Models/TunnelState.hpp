#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <string>
#include <variant>

namespace quorlin {

// The state of one remote host's SSH tunnel, as the tunnel keeper publishes it and the host
// list reports it.
struct TunnelState {
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    // Up, and it answered its last health probe.
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    // Not usable; the reason is shown to the user. An empty reason is still degraded.
    struct Degraded {
        std::string reason;
        bool operator==(const Degraded&) const = default;
    };

    using Case = std::variant<Disconnected, Connecting, Connected, Degraded>;

    Case value;

    static TunnelState disconnected() { return {Disconnected{}}; }
    static TunnelState connecting() { return {Connecting{}}; }
    static TunnelState connected() { return {Connected{}}; }
    static TunnelState degraded(std::string reason) { return {Degraded{std::move(reason)}}; }

    Json toJson() const;
    static TunnelState fromJson(const Json& value);
    bool operator==(const TunnelState&) const = default;
};

} // namespace quorlin
