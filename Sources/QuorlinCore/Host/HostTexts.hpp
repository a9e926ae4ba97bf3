#pragma once

#include <string_view>

// The host engine's user-facing texts, exactly as users and devices see them.
namespace quorlin::hostTexts {

inline constexpr std::string_view endpointPreparationFailed =
    "Quorlane Host could not prepare its secure network endpoint.";

// Session registry.
inline constexpr std::string_view terminalTitle = "Terminal";
// Between a session's title and its remote host's name: a space, U+00B7 MIDDLE DOT, a space.
inline constexpr std::string_view remoteTitleSeparator = " \u00B7 ";
inline constexpr std::string_view hostNotConfigured =
    "That remote host isn't configured on your computer any more.";
inline constexpr std::string_view hostNotForTerminals =
    "That remote host isn't set up for terminal sessions.";
inline constexpr std::string_view unnamedSession = "That session";
inline constexpr std::string_view couldNotStart = " couldn't start on this computer: ";
// After couldNotStart, for a failure that is no terminal's.
inline constexpr std::string_view startFailedUnexpectedly = "something went wrong while starting it.";

// File requests; a failure never says why.
inline constexpr std::string_view folderUnreadable =
    "Couldn't read that folder on your computer. It may have been moved, or it's outside your home folder \u2014 "
    "Quorlane never browses outside it.";
inline constexpr std::string_view fileUnreadable =
    "Couldn't open that file on your computer. It may have been moved or deleted.";

// A git request whose status cannot be read, whatever the cause.
inline constexpr std::string_view gitStatusUnreadable =
    "Couldn't read git status for that folder. It may not be a git repository, or the git command didn't "
    "finish.";

// Notifications.
inline constexpr std::string_view pairingRequestTitle = "Pairing request";
inline constexpr std::string_view inputNeededTitle = "Input needed";
inline constexpr std::string_view inputNeededBody = "Agent is waiting";
inline constexpr std::string_view sessionFinishedTitle = "Session finished";
inline constexpr std::string_view sessionFinishedBody = "Done";
inline constexpr std::string_view sessionFailedTitle = "Session failed";
inline constexpr std::string_view sessionFailedBody = "Error";

} // namespace quorlin::hostTexts
