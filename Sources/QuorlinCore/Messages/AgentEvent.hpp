#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin {

// What a session reports: its program started, produced output (the bytes travel separately),
// waits at a confirmation or password prompt, ended with status 0 or on request, or ended
// with any other status.
enum class AgentEventKind { started, output, needsInput, finished, failed };

template <> struct RawValues<AgentEventKind> {
    static constexpr std::array table{
        std::pair{AgentEventKind::started, std::string_view{"started"}},
        std::pair{AgentEventKind::output, std::string_view{"output"}},
        std::pair{AgentEventKind::needsInput, std::string_view{"needsInput"}},
        std::pair{AgentEventKind::finished, std::string_view{"finished"}},
        std::pair{AgentEventKind::failed, std::string_view{"failed"}},
    };
};

// One event of a terminal or agent session.
struct AgentEvent {
    Uuid sessionID;
    AgentEventKind kind;
    // The title with `started`, the prompt line with `needsInput`, the exit status with `failed`.
    std::optional<std::string> message;

    Json toJson() const;
    static AgentEvent fromJson(const Json& value);
    bool operator==(const AgentEvent&) const = default;
};

} // namespace quorlin
