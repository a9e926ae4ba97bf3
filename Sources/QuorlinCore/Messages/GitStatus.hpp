#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin {

// A client's request for the git status of the folder `path`, used unchanged (the home-folder
// rule of the file requests does not apply).
struct GitStatusRequest {
    std::string path;

    Json toJson() const;
    static GitStatusRequest fromJson(const Json& value);
    bool operator==(const GitStatusRequest&) const = default;
};

// One changed path of a working tree.
struct GitStatusEntry {
    // git's two-character short status code; a blank column is a space.
    std::string code;
    std::string path;

    // Not trimmed: a code that begins with a space keeps it, so staged and unstaged changes of
    // the same path stay apart.
    std::string id() const { return code + "-" + path; }

    Json toJson() const;
    static GitStatusEntry fromJson(const Json& value);
    bool operator==(const GitStatusEntry&) const = default;
};

// One recent commit.
struct GitCommit {
    std::string hash;
    std::string subject;
    std::string author;
    // The author date in git's relative wording ("2 hours ago").
    std::string relativeDate;

    const std::string& id() const { return hash; }

    Json toJson() const;
    static GitCommit fromJson(const Json& value);
    bool operator==(const GitCommit&) const = default;
};

// The host's git status of a working tree.
struct GitStatus {
    // The folder the request named, unchanged.
    std::string path;
    std::string branch;
    // Commits ahead of and behind the upstream; 0 when git reports none.
    std::int64_t ahead;
    std::int64_t behind;
    std::vector<GitStatusEntry> changes;
    // Newest first.
    std::vector<GitCommit> recentCommits;

    Json toJson() const;
    static GitStatus fromJson(const Json& value);
    bool operator==(const GitStatus&) const = default;
};

} // namespace quorlin
