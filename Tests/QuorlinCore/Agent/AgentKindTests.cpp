/*
 * Checks how agent kinds are named and encoded in JSON, and how each kind's executable is found.
 * The search goes through $PATH entries first, then fixed home and system folders, including npm's
 * configured prefix and nvm's default Node version. Lookups run through an ExecutableSearchContext
 * that carries the PATH value, the home folder, the current folder and an executable test. Most
 * tests use the in-memory Probe to record which paths were tried, while others build real files in
 * a temporary folder. AgentLaunchChoice's identity and equality are checked at the end.
 */
#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Agent/AgentLaunchChoice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace quorlin {
namespace {

namespace fs = std::filesystem;

TEST(AgentKind, NamesAndOrder) {
    struct Row {
        AgentKind kind;
        std::string_view raw;
        std::string_view display;
    };
    // Row order must match allAgentKinds; the raw value also serves as the executable name and the
    // JSON string.
    const Row rows[] = {{AgentKind::claude, "claude", "Claude Code"},
                        {AgentKind::codex, "codex", "Codex"},
                        {AgentKind::opencode, "opencode", "OpenCode"},
                        {AgentKind::cursor, "cursor", "Cursor"}};
    ASSERT_EQ(allAgentKinds.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(allAgentKinds[i], rows[i].kind);
        EXPECT_EQ(rawValue(rows[i].kind), rows[i].raw);
        EXPECT_EQ(executableName(rows[i].kind), rows[i].raw);
        EXPECT_EQ(displayName(rows[i].kind), rows[i].display);
        EXPECT_EQ(json::write(rows[i].kind), Json(std::string(rows[i].raw)));
        EXPECT_EQ(json::read<AgentKind>(Json(std::string(rows[i].raw))), rows[i].kind);
    }
}

TEST(AgentKind, RawValuesAreExact) {
    EXPECT_EQ(fromRawValue<AgentKind>("claude"), AgentKind::claude);
    // Raw values match only exactly: a change of case, a surrounding space, a longer name or empty
    // text all fail. They fail both in fromRawValue and in JSON decoding, where the error is a
    // dataCorrupted DecodingError.
    for (const auto* text : {"Claude", "claude ", " claude", "CLAUDE", "claude-code", ""}) {
        EXPECT_FALSE(fromRawValue<AgentKind>(text).has_value()) << text;
        try {
            json::read<AgentKind>(Json(text));
            ADD_FAILURE() << text << " decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
        }
    }
}

TEST(AgentKind, CandidatesJoinHomeAndLinuxFoldersAsText) {
    // A home without ~/.npmrc or nvm: npm's usual user prefix, and no Node.js manager folder.
    const std::vector<std::string> expected{
        "/nonexistent/example/.local/bin/codex",     "/usr/local/bin/codex",
        "/home/linuxbrew/.linuxbrew/bin/codex",      "/nonexistent/example/bin/codex",
        "/nonexistent/example/.bun/bin/codex",       "/nonexistent/example/.volta/bin/codex",
        "/nonexistent/example/.npm-global/bin/codex"};
    // The order is home .local/bin, the two system folders, home bin, .bun, .volta, then the
    // default npm-global prefix, each with the tool name appended.
    EXPECT_EQ(executableCandidates(AgentKind::codex, "/nonexistent/example"), expected);
    // No normalisation: a home with a trailing slash doubles it.
    EXPECT_EQ(agentSearchDirectories("/nonexistent/ada/")[0], "/nonexistent/ada//.local/bin");
    // Folders under the home are shown with ~, joined by commas with "and" before the last.
    EXPECT_EQ(agentSearchFoldersText("/nonexistent/ada"),
              "~/.local/bin, /usr/local/bin, /home/linuxbrew/.linuxbrew/bin, ~/bin, ~/.bun/bin, ~/.volta/bin "
              "and ~/.npm-global/bin");
    // The only Homebrew location searched is the Linux one, so no entry contains "homebrew".
    for (const auto& folder : agentSearchDirectories("/nonexistent/ada"))
        EXPECT_EQ(folder.find("homebrew"), std::string::npos) << folder;
}

// A context whose executable test records every probe and passes only the listed paths.
struct Probe {
    std::vector<std::string> probed;
    std::set<std::string> executable;

    // The executable test captures this, so the context must not outlive its Probe; the home is
    // fixed at /home/ada and the current folder defaults to /work.
    ExecutableSearchContext context(std::optional<std::string> path, std::string cwd = "/work") {
        return {std::move(path), "/home/ada", std::move(cwd), [this](const std::string& p) {
                    probed.push_back(p);
                    return executable.count(p) > 0;
                }};
    }
};

TEST(AgentKind, PathIsSearchedBeforeTheFixedFolders) {
    const auto candidates = executableCandidates(AgentKind::claude, "/home/ada");
    auto plus = [&](std::vector<std::string> first) {
        first.insert(first.end(), candidates.begin(), candidates.end());
        return first;
    };
    struct Case {
        std::optional<std::string> path;
        std::vector<std::string> probes;
    };
    // An unset PATH falls back to /usr/bin, /bin, /usr/sbin and /sbin; an empty PATH adds nothing.
    // Empty entries are skipped, and entries are joined with "/" untrimmed, so "/a/" gives
    // "/a//claude" and a leading space stays.
    const Case cases[] = {
        {std::nullopt, plus({"/usr/bin/claude", "/bin/claude", "/usr/sbin/claude", "/sbin/claude"})},
        {"", candidates},
        {":/a::/b:", plus({"/a/claude", "/b/claude"})},
        {":::", candidates},
        {"/a/", plus({"/a//claude"})},
        {" /a", plus({" /a/claude"})},
    };
    for (const auto& c : cases) {
        Probe probe;
        // Nothing is executable, so each case probes its whole list and finds nothing.
        EXPECT_EQ(resolveExecutable(AgentKind::claude, probe.context(c.path)), std::nullopt);
        EXPECT_EQ(probe.probed, c.probes) << c.path.value_or("<unset>");
    }
}

TEST(AgentKind, FirstHitWins) {
    Probe probe;
    probe.executable = {"/b/codex", "/home/ada/.local/bin/codex", "/home/ada/.npm-global/bin/codex"};
    // PATH entries are probed in order and the search stops at the first hit, so /c is never
    // probed.
    EXPECT_EQ(resolveExecutable(AgentKind::codex, probe.context("/a:/b:/c")), "/b/codex");
    EXPECT_EQ(probe.probed, (std::vector<std::string>{"/a/codex", "/b/codex"}));

    // With no hit on PATH the fixed folders follow in order, and .local/bin comes before
    // .npm-global/bin.
    EXPECT_EQ(resolveExecutable(AgentKind::codex, probe.context("/a")), "/home/ada/.local/bin/codex");
    probe.executable = {"/home/ada/.npm-global/bin/codex"};
    // probed keeps growing across calls here; only the results are checked.
    EXPECT_EQ(resolveExecutable(AgentKind::codex, probe.context("/a")), "/home/ada/.npm-global/bin/codex");
}

TEST(AgentKind, RelativePathHitsAreAnchoredAtTheCurrentFolder) {
    Probe probe;
    // Probe matches the relative text as joined, but the result is that text prefixed by the
    // current folder and a slash.
    probe.executable = {"tools/bin/opencode", "./opencode"};
    EXPECT_EQ(resolveExecutable(AgentKind::opencode, probe.context("tools/bin", "/work/proj")),
              "/work/proj/tools/bin/opencode");
    // "." is kept as written, giving "/srv/./opencode".
    EXPECT_EQ(resolveExecutable(AgentKind::opencode, probe.context(".", "/srv")), "/srv/./opencode");
    // Without a known current folder a relative hit cannot be anchored, so it is passed over.
    EXPECT_EQ(resolveExecutable(AgentKind::opencode, probe.context(".", "")), std::nullopt);
}

// Makes a unique folder under the system temp directory and removes it, with everything inside,
// when destroyed; removal errors are ignored.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "agent-lookup-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so after success the string's buffer holds the
        // created path.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    // Writes a one-line shell script at the relative path, creating parent folders first, then
    // sets exactly the given permission bits, replacing the old ones.
    fs::path file(const fs::path& relative, fs::perms perms) const {
        const auto full = path_ / relative;
        fs::create_directories(full.parent_path());
        std::ofstream(full) << "#!/bin/sh\n";
        fs::permissions(full, perms);
        return full;
    }

private:
    fs::path path_;
};

TEST(AgentKind, RealFilesAreTestedForExecutePermission) {
    TemporaryFolder tmp;
    const auto home = tmp.path() / "home";
    // path1 has a readable but unexecutable file, path2 a folder named cursor, path3 an executable
    // file, and the home's .local/bin another executable file.
    const auto onPath = tmp.file("path1/cursor", fs::perms::owner_read | fs::perms::owner_write);
    const auto inHome = tmp.file("home/.local/bin/cursor", fs::perms::owner_all);
    fs::create_directories(tmp.path() / "path2/cursor");
    const auto later = tmp.file("path3/cursor", fs::perms::owner_all | fs::perms::group_exec);

    // Starts from the process context so the real file system decides; only the home and PATH are
    // replaced.
    auto context = ExecutableSearchContext::current();
    context.homeDirectory = home.string();
    const auto p = [&](const char* name) { return (tmp.path() / name).string(); };

    // The unexecutable file and the folder carrying the tool's name are passed over.
    context.pathVariable = p("path1") + ":" + p("path2") + ":" + p("path3");
    // path1's file lacks execute permission and path2's match is a folder, so the path3 file wins.
    EXPECT_EQ(resolveExecutable(AgentKind::cursor, context), later.string());
    context.pathVariable = p("path1") + ":" + p("path2");
    // Without path3, the search falls through PATH to the file in the home's .local/bin.
    EXPECT_EQ(resolveExecutable(AgentKind::cursor, context), inHome.string());
    fs::remove(inHome);
    EXPECT_EQ(resolveExecutable(AgentKind::cursor, context), std::nullopt);

    // Nothing is cached: a tool that appears is found by the next lookup.
    fs::permissions(onPath, fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(resolveExecutable(AgentKind::cursor, context), onPath.string());
}

// npm's global folder follows the prefix the user set; nvm's default version is the newest
// installed one its "default" alias names, in full, in part, through another alias or as "node".
TEST(AgentKind, NpmPrefixAndNvmDefaultVersionAreSearched) {
    struct Case {
        std::string npmrc;                     // empty: no file
        std::string defaultAlias;              // empty: no nvm
        std::vector<std::string> extraAliases; // "name=target"
        std::string npmBin;                    // relative to the home folder unless absolute
        std::string nodeBin;                   // relative to the home folder; empty: none searched
    };
    // npm: ~ and ${HOME} expand to the home, quotes and a trailing slash are dropped, comments and
    // other keys are ignored, and a relative prefix falls back to the default. nvm: "20" picks
    // v20.11.1 over v20.9.0 and v20.2.0, so versions compare by number, not as text. A full
    // version is used as given, "node" means the newest installed, alias chains are followed, and
    // an uninstalled version or an alias loop adds no folder.
    const Case cases[] = {
        {"", "", {}, ".npm-global/bin", ""},
        {"prefix=~/.local/npm\n", "", {}, ".local/npm/bin", ""},
        {"; comment\nregistry=https://r.example/\nprefix = \"/opt/npm/\"\n", "", {}, "/opt/npm/bin", ""},
        {"prefix=${HOME}/npm\n", "", {}, "npm/bin", ""},
        {"prefix=relative/npm\n", "", {}, ".npm-global/bin", ""},
        {"", "20", {}, ".npm-global/bin", ".nvm/versions/node/v20.11.1/bin"},
        {"", "v18.19.0", {}, ".npm-global/bin", ".nvm/versions/node/v18.19.0/bin"},
        {"", "node", {}, ".npm-global/bin", ".nvm/versions/node/v21.6.0/bin"},
        {"",
         "lts/*",
         {"lts/*=lts/iron", "lts/iron=v20.9"},
         ".npm-global/bin",
         ".nvm/versions/node/v20.9.0/bin"},
        {"", "16", {}, ".npm-global/bin", ""},
        {"", "loop", {"loop=loop"}, ".npm-global/bin", ""},
    };
    for (const auto& c : cases) {
        TemporaryFolder tmp;
        const auto home = tmp.path().string();
        if (!c.npmrc.empty())
            std::ofstream(tmp.path() / ".npmrc") << c.npmrc;
        if (!c.defaultAlias.empty()) {
            // Five installed versions give a partial version several candidates, among them three
            // 20.x releases that sort differently as text and as numbers.
            for (const char* version : {"v18.19.0", "v20.9.0", "v20.11.1", "v20.2.0", "v21.6.0"})
                fs::create_directories(tmp.path() / ".nvm/versions/node" / version / "bin");
            fs::create_directories(tmp.path() / ".nvm/alias/lts");
            // An nvm alias is a plain file holding its target; the lts folder lets names such as
            // lts/iron be files.
            std::ofstream(tmp.path() / ".nvm/alias/default") << c.defaultAlias << "\n";
            for (const auto& alias : c.extraAliases) {
                const auto equals = alias.find('=');
                // Text before "=" is the alias file name under .nvm/alias and the rest is its
                // content, written without a newline.
                std::ofstream(tmp.path() / ".nvm/alias" / alias.substr(0, equals))
                    << alias.substr(equals + 1);
            }
        }
        const auto folders = agentSearchDirectories(home);
        // A value starting with "/" is taken as is; any other value is joined to the home with a
        // slash.
        const auto inHome = [&](const std::string& p) { return p.front() == '/' ? p : home + "/" + p; };
        ASSERT_GE(folders.size(), 7u);
        // The npm folder is expected at index 6, and an nvm bin, when one is found, at index 7.
        EXPECT_EQ(folders[6], inHome(c.npmBin)) << c.npmrc;
        if (c.nodeBin.empty()) {
            EXPECT_EQ(folders.size(), 7u) << c.defaultAlias;
        } else {
            ASSERT_EQ(folders.size(), 8u) << c.defaultAlias;
            EXPECT_EQ(folders[7], inHome(c.nodeBin)) << c.defaultAlias;
        }
    }
}

TEST(AgentKind, CurrentContextReadsTheProcess) {
    const auto context = ExecutableSearchContext::current();
    // PATH may be unset, in which case the context holds nullopt rather than an empty string.
    const char* path = std::getenv("PATH");
    EXPECT_EQ(context.pathVariable, path ? std::optional<std::string>(path) : std::nullopt);
    EXPECT_EQ(context.currentDirectory, fs::current_path().string());
    EXPECT_FALSE(context.homeDirectory.empty());
    EXPECT_TRUE(context.isExecutableFile("/bin/sh"));
    // The root folder is not an executable file even though it carries execute bits.
    EXPECT_FALSE(context.isExecutableFile("/"));
}

TEST(AgentLaunchChoice, IdentityIsTheKindOrGeneric) {
    // id() is the kind's raw value, or "generic" when there is no kind, whatever the label.
    EXPECT_EQ((AgentLaunchChoice{std::nullopt, "Shell"}).id(), "generic");
    EXPECT_EQ((AgentLaunchChoice{AgentKind::opencode, "Anything"}).id(), "opencode");
    const AgentLaunchChoice a{AgentKind::claude, "Claude Code"};
    const AgentLaunchChoice b{AgentKind::claude, "Claude"};
    EXPECT_EQ(a.id(), b.id());
    // Two choices can share an id yet differ by label; equality compares both the kind and the
    // label.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (AgentLaunchChoice{AgentKind::claude, "Claude Code"}));
    EXPECT_NE((AgentLaunchChoice{std::nullopt, "Claude Code"}), a);
}

} // namespace
} // namespace quorlin
