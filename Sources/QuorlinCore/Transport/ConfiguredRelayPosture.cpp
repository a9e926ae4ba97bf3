/*
 * Gives a posture's display name by using its enumerator value as an index into
 * TransportTexts::postureNames.
 */
#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"

#include "QuorlinCore/Transport/TransportTexts.hpp"

namespace quorlin {

std::string_view displayName(ConfiguredRelayPosture posture) {
    return TransportTexts::postureNames[static_cast<std::size_t>(posture)];
}

} // namespace quorlin
