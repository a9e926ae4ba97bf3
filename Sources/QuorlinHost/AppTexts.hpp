#pragma once

#include <string_view>

// The tray application's own user-facing texts, in one place.
namespace quorlin::AppTexts {

inline constexpr std::string_view aboutMenuEntry = "About Quorlane";
inline constexpr std::string_view quitMenuEntry = "Quit Quorlane Host";
inline constexpr std::string_view aboutTitle = "About Quorlane";
inline constexpr std::string_view applicationName = "Quorlane Host";
inline constexpr std::string_view testNotificationTitle = "Quorlane";
inline constexpr std::string_view testNotificationBody = "Test notification — tap to focus session";

// What the program says on its standard error when the desktop lacks something it needs.
inline constexpr std::string_view noDisplay =
    "quorlin-host: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set). Start it from a "
    "desktop session, or under a virtual display: xvfb-run -a quorlin-host";
inline constexpr std::string_view cannotOpenDisplay =
    "quorlin-host: cannot open the display named by DISPLAY or WAYLAND_DISPLAY. Check that the "
    "display server runs and that this user may use it, or start under a virtual display: "
    "xvfb-run -a quorlin-host";
inline constexpr std::string_view noTray =
    "quorlin-host: this desktop has no system tray; the Quorlane Host window opens as an ordinary "
    "window instead, so pairing still works (closing it quits). Enable a tray (for example a "
    "StatusNotifierItem/AppIndicator extension) to get the tray icon.";

} // namespace quorlin::AppTexts
