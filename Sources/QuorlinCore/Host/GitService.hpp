#pragma once

#include "QuorlinCore/Host/BoundedProcess.hpp"
#include "QuorlinCore/Messages/GitStatus.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reads the state of a git working copy (branch, distance to its upstream, changed files, the
// last commits) by running the system's git tool. Its calls block for up to two runs of git: run
// them from background work, never on the main executor.
namespace quorlin::GitService {

// The most recent commits a status carries.
inline constexpr int recentCommitLimit = 20;

// The status of the working copy at `path`, which is used as given (not resolved, not confined to
// the home folder; a relative path is taken from the host's current folder). None when git cannot
// report it: not a working copy, a missing folder, git missing, slower than 5 seconds. A failing
// log (a repository without commits) only leaves the commits empty. Raising `stop` kills a git
// still running and gives none.
std::optional<GitStatus> status(const std::string& path, const BoundedProcess::StopSignal* stop = nullptr);

// The branch and the counts of commits ahead of and behind the upstream, as git's status header
// line tells them.
struct BranchLine {
    std::string branch;
    std::int64_t ahead = 0;
    std::int64_t behind = 0;

    bool operator==(const BranchLine&) const = default;
};

// Reads git's short-status header ("## main...origin/main [ahead 2, behind 1]"). The branch name
// ends at the "..." before the upstream or at a space; an unborn branch ("No commits yet on X",
// "Initial commit on X") gives X and a detached head gives "HEAD". A count git does not print is 0.
BranchLine parseBranch(std::string_view line);

} // namespace quorlin::GitService
