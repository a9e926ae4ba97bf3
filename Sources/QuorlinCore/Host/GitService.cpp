#include "QuorlinCore/Host/GitService.hpp"

#include "QuorlinCore/Host/BoundedProcess.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

namespace quorlin::GitService {
namespace {

constexpr std::chrono::duration<double> kGitTimeLimit{5.0};

// Runs git in the folder `path` and gives its standard output, or none when it fails.
std::optional<std::string> git(const std::string& path, std::initializer_list<std::string> arguments,
                               const BoundedProcess::StopSignal* stop) {
    // An argument ends at its first NUL on its way to the program, so such a path would name
    // another folder than the one asked for.
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> all{"git", "-C", path};
    all.insert(all.end(), arguments);
    return BoundedProcess::run("/usr/bin/env", all, kGitTimeLimit, stop);
}

// The pieces of `text` between separators, leaving out empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto end = text.find(separator);
        const auto piece = text.substr(0, end);
        if (!piece.empty())
            pieces.push_back(piece);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

void removePrefix(std::string_view& text, std::string_view prefix) {
    if (text.starts_with(prefix))
        text.remove_prefix(prefix.size());
}

// The number written directly after the first `label` in `text`; 0 when there is none.
std::int64_t countAfter(std::string_view text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string_view::npos)
        return 0;
    const char* first = text.data() + at + label.size();
    const char* last = text.data() + text.size();
    const char* digitsEnd = first;
    while (digitsEnd != last && *digitsEnd >= '0' && *digitsEnd <= '9')
        ++digitsEnd;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, digitsEnd, value);
    return error == std::errc{} && end == digitsEnd ? value : 0;
}

std::vector<GitCommit> recentCommits(const std::string& path, const BoundedProcess::StopSignal* stop) {
    const auto output = git(path,
                            {"log", "-n", std::to_string(recentCommitLimit),
                             "--pretty=format:%H%x00%s%x00%an%x00%ar", "--date=relative"},
                            stop);
    std::vector<GitCommit> commits;
    if (!output)
        return commits;
    for (const auto line : splitDroppingEmpty(*output, '\n')) {
        // An empty field drops out here, so a commit with an empty subject is left out.
        const auto fields = splitDroppingEmpty(line, '\0');
        if (fields.size() != 4)
            continue;
        commits.push_back(GitCommit{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                    std::string(fields[3])});
    }
    return commits;
}

} // namespace

BranchLine parseBranch(std::string_view line) {
    removePrefix(line, "## ");
    // An unborn branch: older git says "Initial commit on", newer "No commits yet on".
    removePrefix(line, "No commits yet on ");
    removePrefix(line, "Initial commit on ");
    // A ref name holds neither ".." nor a space, so these end it; a detached head reads
    // "HEAD (no branch)".
    const auto end = std::min(line.find("..."), line.find(' '));
    BranchLine result;
    result.branch = std::string(line.substr(0, end));
    // The counts sit in the bracket after the upstream. A ref name holds no "[", so an upstream
    // named like a count ("origin/ahead") cannot be taken for one.
    const auto rest = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    const auto bracket = rest.find('[');
    if (bracket != std::string_view::npos) {
        result.ahead = countAfter(rest.substr(bracket), "ahead ");
        result.behind = countAfter(rest.substr(bracket), "behind ");
    }
    return result;
}

std::optional<GitStatus> status(const std::string& path, const BoundedProcess::StopSignal* stop) {
    const auto output = git(path, {"status", "--porcelain=v1", "-b"}, stop);
    if (!output)
        return std::nullopt;
    const auto lines = splitDroppingEmpty(*output, '\n');
    const auto header = parseBranch(lines.empty() ? std::string_view{} : lines.front());

    GitStatus result{path, header.branch, header.ahead, header.behind, {}, {}};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Two status columns, a space, then the path as git writes it (quoted when unusual,
        // "old -> new" for a rename).
        if (lines[i].size() < 3)
            continue;
        result.changes.push_back(
            GitStatusEntry{std::string(lines[i].substr(0, 2)), std::string(lines[i].substr(3))});
    }
    result.recentCommits = recentCommits(path, stop);
    return result;
}

} // namespace quorlin::GitService
