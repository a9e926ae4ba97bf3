#include "QuorlinCore/PTY/ProcessTable.hpp"

#include "QuorlinCore/PTY/UniqueFd.hpp"

#include "QuorlinCore/PTY/Pidfd.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>

namespace quorlin::processTable {
namespace {

// Reads a small /proc file through the process directory `dir`. Reads through a directory
// opened before the process ended fail instead of describing a newer process with the same id.
bool readSmallFile(int dir, const char* name, std::string& out) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    out.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > 65536)
            return false;
    }
}

template <class T> bool parseNumber(std::string_view text, T& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Splits the fields of /proc/PID/stat that follow the command name, which may itself hold
// spaces and parentheses; field 3 (the state) comes first.
bool parseStat(std::string_view stat, ProcessInfo& info) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos)
        return false;
    std::string_view rest = stat.substr(close + 1);
    std::string_view fields[20];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < 20) {
        pos = rest.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos)
            break;
        std::size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos)
            end = rest.size();
        fields[count++] = rest.substr(pos, end - pos);
        pos = end;
    }
    // fields[k] is field k + 3 of proc(5): state 3, ppid 4, pgrp 5, session 6, starttime 22.
    if (count < 20 || fields[0].size() != 1)
        return false;
    info.state = fields[0][0];
    return parseNumber(fields[1], info.parentPid) && parseNumber(fields[2], info.processGroup) &&
           parseNumber(fields[3], info.sessionID) && parseNumber(fields[19], info.startTime);
}

// The effective user id from the "Uid:" line of /proc/PID/status (real, effective, saved, fs).
bool parseEffectiveUid(std::string_view status, uid_t& uid) {
    auto pos = status.find("\nUid:");
    if (pos == std::string_view::npos)
        return false;
    std::string_view line = status.substr(pos + 5);
    line = line.substr(0, line.find('\n'));
    std::size_t index = 0;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return false;
        std::size_t end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos)
            end = line.size();
        if (index == 1)
            return parseNumber(line.substr(at, end - at), uid);
        ++index;
        at = end;
    }
}

void sendVerified(const PTYProcessIdentity& identity, int signalNumber, std::optional<pid_t> requiredGroup) {
    if (identity.pid < 1)
        return;
    // The descriptor pins the process: if the checks below pass, the signal reaches the
    // process they looked at and never one that reused its id in between.
    UniqueFd handle(pidfd_open(identity.pid, 0));
    if (!handle.valid())
        return;
    auto info = processInfo(identity.pid);
    if (!info || info->startTime != identity.startTime)
        return;
    if (::getsid(identity.pid) != identity.sessionID)
        return;
    if (requiredGroup && (info->processGroup != *requiredGroup || identity.processGroup != *requiredGroup)) {
        return;
    }
    pidfd_send_signal(handle.get(), signalNumber, nullptr, 0);
}

} // namespace

std::optional<ProcessInfo> processInfo(pid_t pid) {
    if (pid < 1)
        return std::nullopt;
    std::string path = "/proc/" + std::to_string(pid);
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return std::nullopt;
    std::string text;
    ProcessInfo info;
    info.pid = pid;
    if (!readSmallFile(dir.get(), "stat", text) || !parseStat(text, info))
        return std::nullopt;
    uid_t effectiveUid = 0;
    if (!readSmallFile(dir.get(), "status", text) || !parseEffectiveUid(text, effectiveUid))
        return std::nullopt;
    if (effectiveUid != ::geteuid())
        return std::nullopt;
    return info;
}

std::optional<PTYProcessIdentity> leaderIdentity(pid_t pid) {
    if (::getsid(pid) != pid)
        return std::nullopt;
    auto info = processInfo(pid);
    if (!info || ::getsid(pid) != pid)
        return std::nullopt;
    return PTYProcessIdentity{pid, pid, info->processGroup, info->startTime};
}

PTYProcessSet processes(pid_t sessionID) {
    PTYProcessSet result;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return result;
    while (dirent* entry = ::readdir(proc.get())) {
        pid_t pid = 0;
        std::string_view name(entry->d_name);
        if (!parseNumber(name, pid) || pid < 1)
            continue;
        // getsid is one cheap call; only members of the session are read in full.
        if (::getsid(pid) != sessionID)
            continue;
        auto info = processInfo(pid);
        if (!info || ::getsid(pid) != sessionID)
            continue;
        result.insert({pid, sessionID, info->processGroup, info->startTime});
    }
    return result;
}

bool isAlive(const PTYProcessIdentity& identity, pid_t leaderPid) {
    auto info = processInfo(identity.pid);
    if (info && info->startTime != identity.startTime)
        return false;
    if (info && identity.pid != leaderPid && (info->state == 'Z' || info->state == 'X')) {
        // An orphan of the session that was handed to this process (when it is a subreaper or
        // the first process of a container) would otherwise stay a zombie for ever.
        if (info->parentPid == ::getpid()) {
            int status = 0;
            ::waitpid(identity.pid, &status, WNOHANG);
        }
        return false;
    }
    errno = 0;
    pid_t session = ::getsid(identity.pid);
    if (session == identity.sessionID)
        return true;
    if (session >= 0)
        return false;
    if (errno != ESRCH)
        return false;
    errno = 0;
    return ::kill(identity.pid, 0) == 0 || errno == EPERM;
}

void signal(const PTYProcessSet& identities, const std::optional<PTYProcessIdentity>& leader,
            int signalNumber, std::optional<pid_t> requiredProcessGroup) {
    if (!identities.empty()) {
        for (const auto& identity : identities)
            sendVerified(identity, signalNumber, requiredProcessGroup);
    } else if (leader) {
        sendVerified(*leader, signalNumber, requiredProcessGroup);
    }
}

} // namespace quorlin::processTable
