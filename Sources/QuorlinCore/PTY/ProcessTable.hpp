#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>

namespace quorlin {

// One process, named so that a later process given the same id is told apart: its id, its
// session, its process group and its start time.
struct PTYProcessIdentity {
    pid_t pid = 0;
    pid_t sessionID = 0;
    pid_t processGroup = 0;
    std::uint64_t startTime = 0; // clock ticks after boot, as the kernel reports it

    bool operator==(const PTYProcessIdentity&) const = default;
};

struct PTYProcessIdentityHash {
    std::size_t operator()(const PTYProcessIdentity& id) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(id.startTime);
        for (pid_t part : {id.pid, id.sessionID, id.processGroup}) {
            h ^= std::hash<pid_t>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};

using PTYProcessSet = std::unordered_set<PTYProcessIdentity, PTYProcessIdentityHash>;

// What the kernel reports of one process.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parentPid = 0;
    pid_t sessionID = 0;
    pid_t processGroup = 0;
    std::uint64_t startTime = 0; // clock ticks after boot
    char state = '?';            // 'R', 'S', 'Z', ...
};

// The processes of the host's own user, read from /proc. Processes of other users are never
// described, listed or signalled.
namespace processTable {

// The information of `pid`, present only when the process exists and its effective user is the
// host's effective user.
std::optional<ProcessInfo> processInfo(pid_t pid);

// The identity of `pid` as the leader of its own session, or none when it is not (or no longer)
// one, or is not the host user's.
std::optional<PTYProcessIdentity> leaderIdentity(pid_t pid);

// The host user's processes whose session is `sessionID`.
PTYProcessSet processes(pid_t sessionID);

// Whether the process that `identity` names still exists. A process that has exited but is not
// yet reaped counts when it is the session's leader (`leaderPid`), whose reaping its owner waits
// for; any other exited process does not, since no signal can reach it any more.
bool isAlive(const PTYProcessIdentity& identity, pid_t leaderPid);

// Sends `signalNumber` to each process of `identities` that is still the one its identity names
// (same start time and session, the host's user and, when given, `requiredProcessGroup` both now
// and in the identity). With an empty set the same goes for `leader` alone. Failures are ignored.
void signal(const PTYProcessSet& identities, const std::optional<PTYProcessIdentity>& leader,
            int signalNumber, std::optional<pid_t> requiredProcessGroup = std::nullopt);

} // namespace processTable
} // namespace quorlin
