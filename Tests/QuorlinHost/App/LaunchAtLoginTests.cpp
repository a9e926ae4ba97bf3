// The autostart entry: its exact text, its Exec line for awkward paths, and what the setting
// says after each switch, also when the file system refuses.

#include "QuorlinHost/LaunchAtLogin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quorlin;
namespace fs = std::filesystem;

namespace {

// Read in binary so the comparison is byte for byte, with no newline translation. A missing file
// yields an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder under the system temporary directory for each test. mkdtemp edits the pattern's
// buffer in place, and removal uses an error code so the destructor never throws.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "autostart-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The entry is built for a path containing a space and must equal the golden file exactly.
TEST(LaunchAtLogin, EntryTextMatchesTheGoldenFile) {
    const auto golden = readFile(fs::path(QUORLIN_GOLDEN_DIR) / "dev.quorlin.host.desktop");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(LaunchAtLogin::entryText("/opt/Quorlane Host/bin/quorlin-host"), golden);
}

TEST(LaunchAtLogin, ExecQuotesThePathByTheDesktopEntryRules) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash, `%` is doubled; then every
    // backslash of the value is written twice.
    const Case cases[] = {
        {"/usr/bin/quorlin-host", R"("/usr/bin/quorlin-host")"},
        {"/home/a b/My Apps/quorlin-host", R"("/home/a b/My Apps/quorlin-host")"},
        {R"(/home/x/"quoted" 'single'/quorlin-host)", R"("/home/x/\\"quoted\\" 'single'/quorlin-host")"},
        {"/home/x/$HOME/`cmd`/q", R"("/home/x/\\$HOME/\\`cmd\\`/q")"},
        {R"(/home/x/back\slash/q)", R"("/home/x/back\\\\slash/q")"},
        {"/home/x/100%/q", R"("/home/x/100%%/q")"},
    };
    // Streams the input path on failure, so the failing case is named.
    for (const auto& c : cases)
        EXPECT_EQ(LaunchAtLogin::execValue(c.path), c.exec) << c.path;
}

TEST(LaunchAtLogin, SwitchingOnCreatesTheFolderAndWritesTheEntryForThisProgram) {
    TemporaryFolder home;
    const auto entry = home.path() / "config" / "autostart" / "dev.quorlin.host.desktop";
    // The path contains a space, so the Exec line has to quote it.
    const LaunchAtLogin launch(entry, "/tmp/build dir/quorlin-host");
    EXPECT_FALSE(launch.isEnabled());

    // setEnabled returns the state the setting ends in, here true, and creates the missing config
    // and autostart folders.
    EXPECT_TRUE(launch.setEnabled(true));
    EXPECT_TRUE(launch.isEnabled());
    const auto first = readFile(entry);
    EXPECT_EQ(first, LaunchAtLogin::entryText("/tmp/build dir/quorlin-host"));
    EXPECT_NE(first.find("Exec=\"/tmp/build dir/quorlin-host\"\n"), std::string::npos);

    // Switching on again rewrites the same bytes.
    EXPECT_TRUE(launch.setEnabled(true));
    EXPECT_EQ(readFile(entry), first);

    // Switching off returns false and removes the file.
    EXPECT_FALSE(launch.setEnabled(false));
    EXPECT_FALSE(fs::exists(entry));
    // Off again with nothing there: still off, nothing to report.
    EXPECT_FALSE(launch.setEnabled(false));
}

TEST(LaunchAtLogin, AnyFileAtThePathCountsAsOn) {
    TemporaryFolder home;
    const auto entry = home.path() / "dev.quorlin.host.desktop";
    std::ofstream(entry) << "not an entry";
    EXPECT_TRUE(LaunchAtLogin(entry, "/x").isEnabled());
}

// A regular file occupies the folder's path, so creating the folder fails; the switch reports
// false and nothing is left on.
TEST(LaunchAtLogin, OnIsFalseWhenTheFolderCannotBeMade) {
    TemporaryFolder home;
    // A file where the folder should be (permissions do not stop root).
    std::ofstream(home.path() / "autostart") << "";
    const LaunchAtLogin launch(home.path() / "autostart" / "dev.quorlin.host.desktop", "/x");
    EXPECT_FALSE(launch.setEnabled(true));
    EXPECT_FALSE(launch.isEnabled());
}

TEST(LaunchAtLogin, OffStaysOnWhenTheEntryCannotBeRemoved) {
    TemporaryFolder home;
    const auto entry = home.path() / "dev.quorlin.host.desktop";
    // A folder with content at the entry's path cannot be removed as a file.
    fs::create_directories(entry / "inside");
    const LaunchAtLogin launch(entry, "/x");
    // Removal fails because a non-empty folder stands at the path, so the switch reports true:
    // still on.
    EXPECT_TRUE(launch.setEnabled(false));
    EXPECT_TRUE(fs::exists(entry));
}

// An absolute XDG_CONFIG_HOME is used as is. A relative one is ignored in favour of $HOME/.config.
// The variable's previous value, or its absence, is restored at the end.
TEST(LaunchAtLogin, DefaultPathFollowsXdgConfigHome) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = savedConfig ? savedConfig : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(LaunchAtLogin::defaultEntryPath(), fs::path("/tmp/cfg/autostart/dev.quorlin.host.desktop"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(LaunchAtLogin::defaultEntryPath(),
              fs::path(home) / ".config" / "autostart" / "dev.quorlin.host.desktop");
    if (savedConfig)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
