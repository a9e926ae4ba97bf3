#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin {

// The command-line coding agents the host can start. The raw value is also the executable's
// name and the identity lists use.
enum class AgentKind { claude, codex, opencode, cursor };

template <> struct RawValues<AgentKind> {
    static constexpr std::array table{
        std::pair{AgentKind::claude, std::string_view{"claude"}},
        std::pair{AgentKind::codex, std::string_view{"codex"}},
        std::pair{AgentKind::opencode, std::string_view{"opencode"}},
        std::pair{AgentKind::cursor, std::string_view{"cursor"}},
    };
};

// Every kind in the order launch menus and tiles show them.
inline constexpr std::array allAgentKinds{AgentKind::claude, AgentKind::codex, AgentKind::opencode,
                                          AgentKind::cursor};

// The name the tool is started by, locally and in a remote command line.
inline std::string_view executableName(AgentKind kind) {
    return rawValue(kind);
}

// The name shown to people ("Claude Code").
std::string_view displayName(AgentKind kind);

// What a tool lookup reads from the system, taken at the moment of the lookup so that nothing
// is cached: a tool installed while the host runs is found by the next lookup.
struct ExecutableSearchContext {
    // The PATH value; absent when the variable is not set at all.
    std::optional<std::string> pathVariable;
    std::string homeDirectory;
    // Makes hits from relative PATH entries absolute.
    std::string currentDirectory;
    // Whether the current user may execute the file at the path.
    std::function<bool(const std::string& path)> isExecutableFile;

    // The process's PATH, the user's home folder ($HOME, else the password database), the
    // current folder and an execute-permission test of a regular file.
    static ExecutableSearchContext current();
};

// The folders searched after PATH, in order: where tools for the user land on Linux, for a tray
// program started at login whose PATH is often shorter than a terminal's. ~/.local/bin,
// /usr/local/bin, Homebrew on Linux, ~/bin, ~/.bun/bin, ~/.volta/bin, npm's global bin folder (the
// prefix in ~/.npmrc, else ~/.npm-global) and, where nvm is installed, the bin folder of its
// default Node.js version. The home entries are the home path with a suffix appended as text: no
// tilde expansion, no normalisation. Reads ~/.npmrc and ~/.nvm afresh at every call.
std::vector<std::string> agentSearchDirectories(std::string_view home);
std::vector<std::string> agentSearchDirectories();

// The search folders for people: the home folder written as "~", joined as "a, b and c".
std::string agentSearchFoldersText(std::string_view home);
std::string agentSearchFoldersText();

// One candidate per search folder: folder + "/" + executable name.
std::vector<std::string> executableCandidates(AgentKind kind, std::string_view home);
std::vector<std::string> executableCandidates(AgentKind kind);

// The path of the tool to start: the first executable hit on PATH (PATH unset means
// "/usr/bin:/bin:/usr/sbin:/sbin", an empty PATH has no entries), else the first executable
// candidate, else nothing. Never throws.
std::optional<std::string>
resolveExecutable(AgentKind kind,
                  const ExecutableSearchContext& context = ExecutableSearchContext::current());

} // namespace quorlin
