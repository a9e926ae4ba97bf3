#pragma once

#include "QuorlinCore/Models/HostSettings.hpp"

#include <filesystem>

namespace quorlin {

// Reads and writes the host settings as one JSON file. The store keeps nothing but the file's
// location; every load reads the file and every save rewrites it whole.
//
// The file may hold a relay's access token, so it is only ever readable by its owner: a missing
// folder is made 0700, the new content goes to a temporary file that is created 0600 before
// anything is written to it, and that file then replaces the old one in one rename.
//
// A hand-written file that does not read (one malformed host entry is enough) loads as the
// defaults; the first save over it first keeps it beside the new one as "hosts.json.invalid"
// (generally: the file's name with ".invalid"), so nothing the user wrote is lost.
//
// Threads: load and save block on file I/O; the engine calls both on its main executor, which
// also keeps saves in order. Two stores must not save the same file at once.
class HostSettingsStore {
public:
    explicit HostSettingsStore(std::filesystem::path settingsURL) : settingsURL_(std::move(settingsURL)) {}

    // "$XDG_CONFIG_HOME/Quorlin/hosts.json", where a missing or relative XDG_CONFIG_HOME means
    // "~/.config" (HOME, else the account's home folder). Empty when no home folder can be found;
    // a store on an empty location loads the defaults and fails to save.
    static std::filesystem::path applicationSupportURL();

    // The settings in the file; the defaults when there is no file or it cannot be read or does
    // not hold valid settings. Never fails, creates nothing and reports nothing.
    HostSettings load() const;

    // Writes `settings` atomically: a reader sees the old or the new file, never a mixture. Throws
    // std::system_error for a file system failure (nothing replaced unless the failure is the
    // final permission change) and EncodingError when the settings cannot be written as JSON.
    void save(const HostSettings& settings) const;

    const std::filesystem::path& settingsURL() const { return settingsURL_; }

private:
    std::filesystem::path settingsURL_;
};

} // namespace quorlin
