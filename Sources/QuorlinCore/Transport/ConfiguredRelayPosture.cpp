#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"

namespace quorlin {

std::string_view displayName(ConfiguredRelayPosture posture) {
    switch (posture) {
    case ConfiguredRelayPosture::n0Default:
        return "n0 default";
    case ConfiguredRelayPosture::pinnedSelfHosted:
        return "Pinned self-hosted";
    case ConfiguredRelayPosture::directOnly:
        return "Direct only";
    }
    return {};
}

} // namespace quorlin
