#include "QuorlinCore/Agent/AgentKind.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin {
namespace {

// The PATH a login session has when the variable is not set at all.
constexpr std::string_view defaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Display names, the only user-facing texts of agent kinds.
constexpr std::array displayNames{
    std::pair{AgentKind::claude, std::string_view{"Claude Code"}},
    std::pair{AgentKind::codex, std::string_view{"Codex"}},
    std::pair{AgentKind::opencode, std::string_view{"OpenCode"}},
    std::pair{AgentKind::cursor, std::string_view{"Cursor"}},
};

std::string currentHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir) {
        return result->pw_dir;
    }
    return {};
}

std::string currentWorkingDirectory() {
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// Execute permission for the user on a regular file. access(X_OK) alone would let root "find"
// a folder that happens to carry the tool's name and stop the search before the real tool.
bool isExecutableRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable `entry + "/" + name` over the PATH entries, in order. Entries are used
// verbatim (a trailing "/" gives a doubled slash, which is kept); empty entries add nothing.
std::optional<std::string> which(std::string_view name, const ExecutableSearchContext& context) {
    const std::string_view pathValue =
        context.pathVariable ? std::string_view(*context.pathVariable) : defaultPath;
    std::size_t start = 0;
    while (start <= pathValue.size()) {
        const std::size_t end = std::min(pathValue.find(':', start), pathValue.size());
        const std::string_view entry = pathValue.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
            continue;
        std::string candidate = std::string(entry) + "/" + std::string(name);
        if (!context.isExecutableFile(candidate))
            continue;
        // The agent is started in another folder, where a relative hit would name another
        // file or none; anchor it at the folder the lookup ran in.
        if (candidate.front() != '/') {
            if (context.currentDirectory.empty())
                continue;
            candidate = context.currentDirectory + "/" + candidate;
        }
        return candidate;
    }
    return std::nullopt;
}

} // namespace

std::string_view displayName(AgentKind kind) {
    for (const auto& [k, name] : displayNames) {
        if (k == kind)
            return name;
    }
    return {};
}

ExecutableSearchContext ExecutableSearchContext::current() {
    const char* path = std::getenv("PATH");
    return {path ? std::optional<std::string>(path) : std::nullopt, currentHomeDirectory(),
            currentWorkingDirectory(), isExecutableRegularFile};
}

std::vector<std::string> agentSearchDirectories(std::string_view home) {
    const std::string h(home);
    return {h + "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin",       h + "/bin",
            h + "/.bun/bin",   h + "/.volta/bin",   h + "/.npm-global/bin", "/opt/homebrew/opt/node/bin"};
}

std::vector<std::string> agentSearchDirectories() {
    return agentSearchDirectories(currentHomeDirectory());
}

std::vector<std::string> executableCandidates(AgentKind kind, std::string_view home) {
    auto paths = agentSearchDirectories(home);
    for (auto& folder : paths)
        folder.append("/").append(executableName(kind));
    return paths;
}

std::vector<std::string> executableCandidates(AgentKind kind) {
    return executableCandidates(kind, currentHomeDirectory());
}

std::optional<std::string> resolveExecutable(AgentKind kind, const ExecutableSearchContext& context) {
    if (auto hit = which(executableName(kind), context))
        return hit;
    for (auto& candidate : executableCandidates(kind, context.homeDirectory)) {
        if (context.isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace quorlin
