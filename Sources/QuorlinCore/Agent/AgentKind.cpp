#include "QuorlinCore/Agent/AgentKind.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Homebrew on Linux installs for all users here.
constexpr std::string_view linuxbrewBin = "/home/linuxbrew/.linuxbrew/bin";
// Alias files nvm follows from "default" to a version; more than this is a loop.
constexpr int maxAliasSteps = 4;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The first line of a small file, trimmed; none when it cannot be read.
std::optional<std::string> firstLine(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return std::nullopt;
    return trimmed(line);
}

// npm installs global tools under `prefix`/bin: the prefix set in the user's ~/.npmrc, else the
// folder npm's own guide suggests for installs without root.
std::string npmGlobalBin(const std::string& home) {
    std::ifstream file(home + "/.npmrc");
    std::string line;
    std::string prefix;
    while (std::getline(file, line)) {
        const auto text = trimmed(line);
        const auto equals = text.find('=');
        if (text.empty() || text[0] == '#' || text[0] == ';' || equals == std::string::npos)
            continue;
        if (trimmed(std::string_view(text).substr(0, equals)) != "prefix")
            continue;
        prefix = trimmed(std::string_view(text).substr(equals + 1));
        if (prefix.size() >= 2 && (prefix.front() == '"' || prefix.front() == '\'') &&
            prefix.back() == prefix.front())
            prefix = prefix.substr(1, prefix.size() - 2);
    }
    if (prefix.starts_with("~/"))
        prefix = home + prefix.substr(1);
    else if (prefix.starts_with("${HOME}"))
        prefix = home + prefix.substr(7);
    else if (prefix.starts_with("$HOME"))
        prefix = home + prefix.substr(5);
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.empty() || prefix.front() != '/')
        return home + "/.npm-global/bin";
    return prefix + "/bin";
}

// "v20.11.0" as numbers; none for anything else.
std::optional<std::vector<int>> versionNumbers(std::string_view text) {
    if (text.starts_with('v'))
        text.remove_prefix(1);
    std::vector<int> numbers;
    while (!text.empty()) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        numbers.push_back(std::stoi(std::string(part)));
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
        if (text.empty())
            return std::nullopt;
    }
    if (numbers.empty())
        return std::nullopt;
    return numbers;
}

// The bin folder of the Node.js version nvm starts by default: its "default" alias, followed
// through further aliases ("lts/iron"), names a version in full or in part ("20"), or "node" /
// "stable" for the newest; the newest installed version that matches is taken. None when nvm is
// not installed for the user or nothing matches.
std::optional<std::string> nvmDefaultBin(const std::string& home) {
    namespace fs = std::filesystem;
    const fs::path nvm = fs::path(home) / ".nvm";
    auto alias = firstLine(nvm / "alias" / "default");
    for (int step = 0; alias && step < maxAliasSteps; ++step) {
        if (alias->empty() || alias->find("..") != std::string::npos)
            return std::nullopt;
        auto next = firstLine(nvm / "alias" / *alias);
        if (!next)
            break;
        alias = std::move(next);
    }
    if (!alias)
        return std::nullopt;
    const bool newest = *alias == "node" || *alias == "stable";
    const auto wanted = newest ? std::optional<std::vector<int>>(std::vector<int>{}) : versionNumbers(*alias);
    if (!wanted)
        return std::nullopt;
    std::optional<std::vector<int>> best;
    std::string bestName;
    std::error_code error;
    for (fs::directory_iterator it(nvm / "versions" / "node", error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        const auto version = versionNumbers(name);
        if (!version || version->size() < wanted->size() ||
            !std::equal(wanted->begin(), wanted->end(), version->begin()))
            continue;
        if (!best || *version > *best) {
            best = version;
            bestName = name;
        }
    }
    if (!best)
        return std::nullopt;
    return (nvm / "versions" / "node" / bestName / "bin").string();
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
    std::vector<std::string> folders{h + "/.local/bin", "/usr/local/bin", std::string(linuxbrewBin),
                                     h + "/bin",        h + "/.bun/bin",  h + "/.volta/bin",
                                     npmGlobalBin(h)};
    if (auto node = nvmDefaultBin(h))
        folders.push_back(std::move(*node));
    return folders;
}

std::vector<std::string> agentSearchDirectories() {
    return agentSearchDirectories(currentHomeDirectory());
}

std::string agentSearchFoldersText(std::string_view home) {
    const auto folders = agentSearchDirectories(home);
    std::string text;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i > 0)
            text += i + 1 == folders.size() ? " and " : ", ";
        const auto& folder = folders[i];
        if (!home.empty() && folder.size() > home.size() && folder.starts_with(home) &&
            folder[home.size()] == '/')
            text += "~" + folder.substr(home.size());
        else
            text += folder;
    }
    return text;
}

std::string agentSearchFoldersText() {
    return agentSearchFoldersText(currentHomeDirectory());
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
