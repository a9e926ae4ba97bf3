#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace quorlin {

// What a session runs: an interactive shell, a coding agent (each on this computer or on a remote
// host over SSH), or a remote host's web service.
enum class SessionKind { terminal, agent, service };

template <> struct RawValues<SessionKind> {
    static constexpr std::array table{
        std::pair{SessionKind::terminal, std::string_view{"terminal"}},
        std::pair{SessionKind::agent, std::string_view{"agent"}},
        std::pair{SessionKind::service, std::string_view{"service"}},
    };
};

} // namespace quorlin
