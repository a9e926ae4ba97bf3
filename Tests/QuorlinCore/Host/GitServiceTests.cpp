/*
 * Checks a git status service in two ways. A pure parser reads the porcelain branch header into a
 * branch name and ahead/behind counts. Real repositories, made in a temporary folder by running
 * the git command through BoundedProcess, check the whole status: the branch, the counts, the
 * change entries, up to twenty recent commits and the refusal of folders that git cannot report
 * on. git's system and global configuration are switched off and the author identity is fixed
 * through the environment, so results don't depend on the machine.
 */
#include "QuorlinCore/Host/GitService.hpp"

#include "QuorlinCore/Host/BoundedProcess.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct BranchCase {
    const char* line;
    GitService::BranchLine expected;
};

TEST(GitServiceBranch, ReadsTheBranchAndItsDistanceFromTheHeader) {
    // The "## " prefix is optional, and "[gone]" leaves both counts at 0. The "No commits yet on"
    // and "Initial commit on" openings are stripped to the branch name, and the branch ends at
    // "...". A count that overflows reads as 0 while the other count is still read.
    const BranchCase cases[] = {
        {"## main...origin/main [ahead 3]", {"main", 3, 0}},
        {"## main...origin/main [ahead 2, behind 1]", {"main", 2, 1}},
        {"## main...origin/main [behind 4]", {"main", 0, 4}},
        {"## main", {"main", 0, 0}},
        {"## main...origin/main", {"main", 0, 0}},
        {"## main...origin/main [gone]", {"main", 0, 0}},
        {"## release-1.2", {"release-1.2", 0, 0}},
        {"## release-1.2...origin/release-1.2 [ahead 1]", {"release-1.2", 1, 0}},
        {"## feature/v2.0.x...upstream/v2.0.x [behind 12]", {"feature/v2.0.x", 0, 12}},
        {"## No commits yet on main", {"main", 0, 0}},
        {"## No commits yet on release-1.2...origin/release-1.2", {"release-1.2", 0, 0}},
        {"## Initial commit on main", {"main", 0, 0}},
        {"## HEAD (no branch)", {"HEAD", 0, 0}},
        {"main...origin/main [ahead 7]", {"main", 7, 0}},
        {"", {"", 0, 0}},
        // Names that look like the counts' words are not taken for them.
        {"## main...origin/ahead [ahead 3]", {"main", 3, 0}},
        {"## ahead...origin/behind", {"ahead", 0, 0}},
        {"## main...origin/main [ahead 99999999999999999999, behind 2]", {"main", 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = GitService::parseBranch(c.line);
        EXPECT_EQ(result.branch, c.expected.branch);
        EXPECT_EQ(result.ahead, c.expected.ahead);
        EXPECT_EQ(result.behind, c.expected.behind);
    }
}

// Real repositories in a temporary folder, with git's configuration isolated from the machine's.
class GitServiceRepository : public ::testing::Test {
protected:
    // Set once for the whole suite and never restored. Turning off the system configuration and
    // pointing the global one at /dev/null hides the machine's settings, and the identity
    // variables let commits succeed without user.name or user.email being set.
    static void SetUpTestSuite() {
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_AUTHOR_NAME", "Quorlin Tester", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "tester@example.invalid", 1);
        ::setenv("GIT_COMMITTER_NAME", "Quorlin Tester", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "tester@example.invalid", 1);
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorlin-git-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The folder is kept as mkdtemp returned it, not resolved, so the path the status reports
        // is compared in that form.
        root_ = pattern;
        // git must not find a repository that happens to hold the temporary folder.
        ::setenv("GIT_CEILING_DIRECTORIES", root_.c_str(), 1);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string path(const std::string& name) const { return (root_ / name).string(); }

    // This prepends "git -C folder", so arguments[3] is the git subcommand named in the failure
    // message. /usr/bin/env finds git on PATH. An ASSERT inside this helper only leaves the
    // helper; the calling test records the failure and keeps running.
    static void git(const std::string& folder, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"git", "-C", folder});
        // Generous: the machine running the suite may be busy.
        ASSERT_TRUE(BoundedProcess::run("/usr/bin/env", arguments, 60s).has_value())
            << "git " << arguments[3] << " failed in " << folder;
    }

    static void write(const std::string& file, const std::string& content) { std::ofstream(file) << content; }

    static void commitFile(const std::string& repository, const std::string& name,
                           const std::string& subject) {
        // Writing the subject into the file gives every commit a content change to stage.
        write(repository + "/" + name, subject + "\n");
        git(repository, {"add", name});
        git(repository, {"commit", "-q", "-m", subject});
    }

    fs::path root_;
};

TEST_F(GitServiceRepository, ReportsACloneThatIsAheadAndBehindItsUpstream) {
    git(root_.string(), {"init", "-q", "--bare", "-b", "main", "remote.git"});
    git(root_.string(), {"clone", "-q", "remote.git", "seed"});
    const auto seed = path("seed");
    commitFile(seed, "a.txt", "First commit");
    git(seed, {"push", "-q", "origin", "main"});

    git(root_.string(), {"clone", "-q", "remote.git", "work"});
    const auto work = path("work");
    commitFile(seed, "b.txt", "Remote change");
    git(seed, {"push", "-q", "origin", "main"});
    // The work clone starts at "First commit". After this commit and the empty one it is 2 ahead,
    // and after the fetch it is 1 behind because of "Remote change". The edit, the new file and
    // the staged rename give the three change codes.
    commitFile(work, "c.txt", "Local change");
    git(work, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
    git(work, {"fetch", "-q"});
    write(work + "/a.txt", "edited\n");
    write(work + "/new.txt", "untracked\n");
    git(work, {"mv", "c.txt", "d.txt"});

    const auto status = GitService::status(work);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->path, work);
    EXPECT_EQ(status->branch, "main");
    EXPECT_EQ(status->ahead, 2);
    EXPECT_EQ(status->behind, 1);
    const std::vector<GitStatusEntry> changes{{" M", "a.txt"}, {"R ", "c.txt -> d.txt"}, {"??", "new.txt"}};
    EXPECT_EQ(status->changes, changes);

    // The commit without a subject is left out; the upstream's own commit is not on this branch.
    ASSERT_EQ(status->recentCommits.size(), 2u);
    EXPECT_EQ(status->recentCommits[0].subject, "Local change");
    EXPECT_EQ(status->recentCommits[1].subject, "First commit");
    for (const auto& commit : status->recentCommits) {
        // Hashes are full 40-character lowercase hex.
        EXPECT_EQ(commit.hash.size(), 40u);
        EXPECT_EQ(commit.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(commit.author, "Quorlin Tester");
        EXPECT_FALSE(commit.relativeDate.empty());
    }
}

TEST_F(GitServiceRepository, KeepsTheLastTwentyCommitsNewestFirst) {
    const auto repository = path("long");
    git(root_.string(), {"init", "-q", "-b", "main", "long"});
    // 22 commits are made; keeping the newest 20 runs from "Commit 22" down to "Commit 3".
    for (int i = 1; i <= 22; ++i)
        git(repository, {"commit", "-q", "--allow-empty", "-m", "Commit " + std::to_string(i)});

    const auto status = GitService::status(repository);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->recentCommits.size(), 20u);
    EXPECT_EQ(status->recentCommits.front().subject, "Commit 22");
    EXPECT_EQ(status->recentCommits.back().subject, "Commit 3");
    EXPECT_TRUE(status->changes.empty());
}

TEST_F(GitServiceRepository, ReportsARepositoryWithoutCommitsWithItsFullBranchName) {
    const auto repository = path("fresh");
    // An unborn branch whose name has dots and a dash must be reported in full, with no counts and
    // no commits.
    git(root_.string(), {"init", "-q", "-b", "release-1.2", "fresh"});
    write(repository + "/notes.txt", "draft\n");

    const auto status = GitService::status(repository);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->branch, "release-1.2");
    EXPECT_EQ(status->ahead, 0);
    EXPECT_EQ(status->behind, 0);
    EXPECT_EQ(status->changes, (std::vector<GitStatusEntry>{{"??", "notes.txt"}}));
    EXPECT_TRUE(status->recentCommits.empty());
}

TEST_F(GitServiceRepository, GivesNothingForAFolderGitCannotReport) {
    fs::create_directory(root_ / "plain");
    git(root_.string(), {"init", "-q", "-b", "main", "repo"});
    const auto repository = path("repo");
    commitFile(repository, "a.txt", "First commit");

    // A folder that is not a repository, a folder that is missing and a path with an embedded NUL
    // all give nullopt.
    EXPECT_EQ(GitService::status(path("plain")), std::nullopt);
    EXPECT_EQ(GitService::status(path("missing")), std::nullopt);
    // Cut at the NUL, this would name the repository.
    EXPECT_EQ(GitService::status(repository + std::string("\0/elsewhere", 11)), std::nullopt);
    EXPECT_TRUE(GitService::status(repository).has_value());
}

} // namespace
} // namespace quorlin
