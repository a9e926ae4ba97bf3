#pragma once

#include <string_view>

// The tray application's own user-facing texts, in one place.
namespace quorlin::AppTexts {

inline constexpr std::string_view aboutMenuEntry = "About Quorlane";
inline constexpr std::string_view quitMenuEntry = "Quit Quorlane Host";
inline constexpr std::string_view aboutTitle = "About Quorlane";
inline constexpr std::string_view applicationName = "Quorlane Host";
// The project's version, set by the build.
inline constexpr std::string_view applicationVersion = QUORLIN_VERSION;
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
inline constexpr std::string_view needsXWayland =
    "quorlin-host: this Wayland session offers no XWayland (WAYLAND_DISPLAY is set, DISPLAY is not); "
    "the tray icon and its window need X11. Start it in a Wayland session with XWayland, or in an X11 "
    "session";
inline constexpr std::string_view runningHostSilent =
    "quorlin-host: Quorlane Host already runs in this session but did not answer; end it (Quit in its "
    "tray menu, or: pkill -x quorlin-host) and start it again";
// printf formats, each one line: the running host's display; the lock file and the system's reason;
// the socket's path and the system's reason; the folder that is not the user's private one.
inline constexpr std::string_view runningHostElsewhere =
    "quorlin-host: Quorlane Host already runs for this user on display %s and shows its window there; "
    "quit it there (Quit in its tray menu) to start it on this display";
inline constexpr std::string_view cannotLock =
    "quorlin-host: cannot open the lock %s (%s), which keeps a second Quorlane Host from running; a start "
    "as another user (su, sudo) may have left it or its folder behind: make them this user's, or remove "
    "them, and start again";
inline constexpr std::string_view cannotListen =
    "quorlin-host: cannot listen at %s (%s), where a later start asks this host to show its window; "
    "remove what is there and start again";
inline constexpr std::string_view folderNotPrivate =
    "quorlin-host: %s is not a folder of this user's own closed to others, so it cannot hold the lock "
    "that keeps a second Quorlane Host from running; remove it and start again";

// The command line: quorlin-host takes no options but these.
inline constexpr std::string_view usage =
    "Usage: quorlin-host [--help | --version]\n"
    "\n"
    "Quorlane Host lets a paired phone or tablet use this computer. It lives in\n"
    "the desktop's tray; started again while it runs, it brings its window\n"
    "forward.\n"
    "\n"
    "Options:\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

inline constexpr std::string_view noTray =
    "quorlin-host: this desktop has no system tray; the Quorlane Host window opens as an ordinary "
    "window instead, so pairing still works (closing it quits). Enable a tray (for example a "
    "StatusNotifierItem/AppIndicator extension) to get the tray icon.";

// When the endpoint cannot start for want of its key: the keyring is missing or locked.
inline constexpr std::string_view keyringUnavailable =
    "quorlin-host: no pairing code: the network key could not be read from or stored in the desktop's "
    "keyring (Secret Service). Start or unlock the keyring (gnome-keyring or KWallet) on this session's "
    "D-Bus session bus, then press Retry in the Quorlane Host window.";

} // namespace quorlin::AppTexts
