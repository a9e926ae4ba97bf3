#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <string_view>

namespace quorlin {

// The relay setting as a device learns it from the pairing payload and as the connection
// details show it.
enum class ConfiguredRelayPosture {
    n0Default,        // the transport library's default public relays
    pinnedSelfHosted, // one self-hosted relay fixed by the host's settings
    directOnly,       // no relay: direct (and hole-punched) paths only
};

template <> struct RawValues<ConfiguredRelayPosture> {
    static constexpr std::array table{
        std::pair{ConfiguredRelayPosture::n0Default, std::string_view{"n0Default"}},
        std::pair{ConfiguredRelayPosture::pinnedSelfHosted, std::string_view{"pinnedSelfHosted"}},
        std::pair{ConfiguredRelayPosture::directOnly, std::string_view{"directOnly"}},
    };
};

// Every posture, in declaration order.
inline constexpr std::array allConfiguredRelayPostures{
    ConfiguredRelayPosture::n0Default,
    ConfiguredRelayPosture::pinnedSelfHosted,
    ConfiguredRelayPosture::directOnly,
};

// The name the connection details show for a posture.
std::string_view displayName(ConfiguredRelayPosture posture);

} // namespace quorlin
