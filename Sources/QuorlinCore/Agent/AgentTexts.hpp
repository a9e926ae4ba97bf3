#pragma once

#include <string_view>

// The user-facing texts of terminal and agent sessions, shown unchanged.
namespace quorlin::agentTexts {

inline constexpr std::string_view terminalTitle = "Terminal";
inline constexpr std::string_view exitedWithStatus = " exited with status ";
inline constexpr std::string_view alreadyRunning = "That session is already running.";
// After the agent's name; the folders searched (AgentKind.hpp) and a full stop follow.
inline constexpr std::string_view notInstalledSuffix =
    " isn't installed on this computer, or the Quorlane Host app can't see it. Quorlane looks on $PATH and "
    "in ";
inline constexpr std::string_view notInstalledEnd = ".";

} // namespace quorlin::agentTexts
