#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace quorlin::bench {

// The home folder every system's shells start with: the same short start-up files for all three
// (a plain prompt, nothing else), so that the user's own start-up files (which may run for
// seconds) weigh on none of the figures. Made on first use.
inline std::string shellHome(const std::string& folder) {
    const auto home = std::filesystem::path(folder) / "home";
    if (!std::filesystem::exists(home)) {
        std::filesystem::create_directories(home);
        for (const auto* name : {".bashrc", ".profile"})
            std::ofstream(home / name) << "PS1='$ '\n";
    }
    return home.string();
}

} // namespace quorlin::bench
