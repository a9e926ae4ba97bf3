#pragma once

#include <filesystem>
#include <string>

namespace quorlin {

// Starting the host at login: an XDG autostart entry that runs this very program. The entry's
// existence is the setting; it is written when switched on and deleted when switched off. The
// change takes effect at the next login.
class LaunchAtLogin {
public:
    static constexpr std::string_view entryFileName = "dev.quorlin.host.desktop";

    // `entry` is where the autostart entry lives; `executable` is what it runs.
    LaunchAtLogin(std::filesystem::path entry, std::filesystem::path executable);

    // `$XDG_CONFIG_HOME/autostart/dev.quorlin.host.desktop`, with `~/.config` when the variable is
    // unset or not absolute.
    static std::filesystem::path defaultEntryPath();

    // Whether an entry exists, whatever its content.
    bool isEnabled() const;

    // Writes the entry (making its folder) or removes it, and returns whether an entry exists
    // afterwards: false when it could not be written, true when it could not be removed.
    bool setEnabled(bool enabled) const;

    // The entry's whole text for a program at `executable`.
    static std::string entryText(const std::filesystem::path& executable);
    // The Exec value that runs `executable` with no arguments: the path as one quoted argument,
    // escaped by the Desktop Entry rules.
    static std::string execValue(const std::filesystem::path& executable);

    const std::filesystem::path& entryPath() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

} // namespace quorlin
