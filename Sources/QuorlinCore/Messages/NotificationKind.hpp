/*
 * Lists what a host notification can be about, and pairs each kind with the exact text that stands
 * for it in JSON.
 */
#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <string_view>

namespace quorlin {

// What a host notification is about.
enum class NotificationKind {
    pairingRequest,
    agentNeedsInput,
    agentFinished,
    buildPassed,
    buildFailed,
    testPassed,
    testFailed,
};

// Each string here is the wire form of its kind. Renaming one changes what is written, and a peer
// that still sends the old text is no longer understood.
template <> struct RawValues<NotificationKind> {
    using K = NotificationKind;
    static constexpr std::array table{
        std::pair{K::pairingRequest, std::string_view{"pairingRequest"}},
        std::pair{K::agentNeedsInput, std::string_view{"agentNeedsInput"}},
        std::pair{K::agentFinished, std::string_view{"agentFinished"}},
        std::pair{K::buildPassed, std::string_view{"buildPassed"}},
        std::pair{K::buildFailed, std::string_view{"buildFailed"}},
        std::pair{K::testPassed, std::string_view{"testPassed"}},
        std::pair{K::testFailed, std::string_view{"testFailed"}},
    };
};

} // namespace quorlin
