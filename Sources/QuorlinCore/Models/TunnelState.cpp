/*
 * Encodes the tunnel state as a JSON choice named from tunnelCaseNames by the variant's index, so
 * the table must keep the order of the Case alternatives. Only degraded carries a payload, its
 * reason written as an unlabelled value and read back the same way.
 */
#include "QuorlinCore/Models/TunnelState.hpp"

#include <array>

namespace quorlin {
namespace {

// Member names of the cases, in the order of the variant's alternatives.
constexpr std::array<std::string_view, 4> tunnelCaseNames{"disconnected", "connecting", "connected",
                                                          "degraded"};

} // namespace

Json TunnelState::toJson() const {
    if (const auto* degraded = std::get_if<Degraded>(&value)) {
        // Degraded is index 3, so the choice is named "degraded".
        return json::writeChoice(tunnelCaseNames[value.index()],
                                 json::unlabelled(json::write(degraded->reason)));
    }
    return json::writeChoice(tunnelCaseNames[value.index()]);
}

TunnelState TunnelState::fromJson(const Json& value) {
    const auto [index, payload] = json::readChoice(value, tunnelCaseNames);
    switch (index) {
    case 0:
        return disconnected();
    case 1:
        return connecting();
    case 2:
        return connected();
    // Covers index 3 and any other index readChoice returns; this path needs a payload holding a
    // string.
    default:
        return degraded(json::read<std::string>(json::unlabelledValue(*payload)));
    }
}

} // namespace quorlin
