/*
 * Tests HostSettingsStore, which loads and saves HostSettings (remote hosts plus a relay setting)
 * as one JSON file. Each test runs in a fresh temporary folder under a zero umask, writes files
 * directly, and checks what load returns and what save leaves on disk. Load falls back to defaults
 * for anything unreadable or malformed. Save sets owner-only permissions, writes compact JSON,
 * keeps a copy of a file that failed to load, and replaces the whole file so that concurrent
 * readers never see a partial one. An inotify watcher thread records the modes of temporary files,
 * and ScopedEnvironment restores XDG_CONFIG_HOME and HOME.
 */
#include "QuorlinCore/Models/HostSettingsStore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorlin {
namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte, so tests can compare exact contents, whitespace included.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inner scope closes the stream before permissions are set, and the mode is set explicitly so
// the result does not depend on the umask.
void writeText(const fs::path& path, std::string_view text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::permissions(path, static_cast<fs::perms>(mode));
}

// Keeps only the permission and special bits, dropping the file-type bits, so results compare
// directly with octal modes such as 0600.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Host n gets an id whose last group is n zero-padded to twelve digits, e.g. n=7 gives
// ...-000000000007, and a local port of 18000+n. Even n are enabled and multiples of three get a
// default agent kind, so a sample of three hosts mixes both values of each.
RemoteHostConfig tunnelHost(int n) {
    return RemoteHostConfig{
        *Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                     std::to_string(n)),
        "Host " + std::to_string(n), n % 2 == 0,
        ConnectionConfig::sshTunnelToHTTP(SSHSpec{"build-" + std::to_string(n), "me", 8080, 18000 + n},
                                          "http://127.0.0.1:" + std::to_string(18000 + n)),
        n % 3 == 0 ? std::optional(AgentKind::codex) : std::nullopt};
}

HostSettings sampleSettings(int hosts, RelayConfiguration relay) {
    HostSettings settings;
    for (int i = 1; i <= hosts; ++i) {
        settings.remoteHosts.push_back(tunnelHost(i));
    }
    settings.relay = std::move(relay);
    return settings;
}

// A fresh folder per test, and a umask of 0 so that any permission left to the umask shows up as
// wider than asked for.
class SettingsStoreTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so root is read from the array after it succeeds.
    // umask(0) returns the previous mask, which TearDown restores.
    void SetUp() override {
        char pattern[] = "/tmp/quorlin-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        previousUmask = ::umask(0);
    }
    void TearDown() override {
        ::umask(previousUmask);
        std::error_code ignored;
        // The error_code overload keeps cleanup from throwing if removal fails.
        fs::remove_all(root, ignored);
    }

    fs::path root;
    mode_t previousUmask = 0;
};

TEST_F(SettingsStoreTest, NoFileLoadsTheDefaultsAndCreatesNothing) {
    const HostSettingsStore store(root / "config" / "Quorlin" / "hosts.json");
    EXPECT_EQ(store.load(), HostSettings::defaultValue());
    EXPECT_TRUE(store.load().remoteHosts.empty());
    EXPECT_EQ(store.load().relay, RelayConfiguration::n0Default());
    EXPECT_FALSE(fs::exists(root / "config"));
}

TEST_F(SettingsStoreTest, FileContentsAndWhatTheyLoadAs) {
    // Entries built from valid hosts and then broken: host 3 loses its required enabled member,
    // and host 2 is given host 1's id to make a duplicate.
    const std::string host1 = tunnelHost(1).toJson().dump();
    const std::string host2 = tunnelHost(2).toJson().dump();
    Json withoutEnabled = tunnelHost(3).toJson();
    withoutEnabled.erase("enabled");
    Json sameIdAsHost1 = tunnelHost(2).toJson();
    sameIdAsHost1["id"] = tunnelHost(1).id.string();

    HostSettings twoHostsSelfHosted =
        sampleSettings(2, RelayConfiguration::selfHosted("https://relay.example", "t0k"));
    HostSettings relayOnly;
    relayOnly.relay = RelayConfiguration::disabled();
    HostSettings hostsOnly = sampleSettings(1, RelayConfiguration::n0Default());

    // Empty text, unparsable text and top-level values that are not objects load as defaults. Null
    // or missing members fall back to their own defaults one by one, and an unknown member such as
    // version is skipped.
    const struct {
        std::string text;
        HostSettings expected;
    } cases[] = {
        {"", HostSettings::defaultValue()},
        {"not json", HostSettings::defaultValue()},
        {"[]", HostSettings::defaultValue()},
        {"42", HostSettings::defaultValue()},
        {"null", HostSettings::defaultValue()},
        {"\"text\"", HostSettings::defaultValue()},
        {"{}", HostSettings::defaultValue()},
        {R"({"remoteHosts":null,"relay":null})", HostSettings::defaultValue()},
        {R"({"relay":{"disabled":{}}})", relayOnly},
        {"{\"remoteHosts\":[" + host1 + "]}", hostsOnly},
        {"{\"remoteHosts\":[" + host1 + "," + host2 +
             R"(],"relay":{"selfHosted":{"url":"https://relay.example","authToken":"t0k"}},"version":7})",
         twoHostsSelfHosted},
        // One malformed entry, a malformed relay or a repeated id: the whole file is the defaults.
        {"{\"remoteHosts\":[" + host1 + "," + withoutEnabled.dump() + R"(],"relay":{"disabled":{}}})",
         HostSettings::defaultValue()},
        {R"({"remoteHosts":[],"relay":{"n0Default":{},"disabled":{}}})", HostSettings::defaultValue()},
        {R"({"remoteHosts":{},"relay":{"disabled":{}}})", HostSettings::defaultValue()},
        {"{\"remoteHosts\":[" + host1 + "," + sameIdAsHost1.dump() + "]}", HostSettings::defaultValue()},
    };
    const fs::path file = root / "hosts.json";
    const HostSettingsStore store(file);
    // One store serves every case, so each load must reread the file rather than return an earlier
    // result, and must leave the bytes untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(file, c.text);
        EXPECT_EQ(store.load(), c.expected);
        EXPECT_EQ(readText(file), c.text) << "loading must leave the file as it is";
    }
}

TEST_F(SettingsStoreTest, LocationsThatCannotBeReadLoadTheDefaults) {
    const fs::path folder = root / "a-folder";
    fs::create_directory(folder);
    EXPECT_EQ(HostSettingsStore(folder).load(), HostSettings::defaultValue());

    const fs::path dangling = root / "dangling";
    fs::create_symlink(root / "nowhere", dangling);
    EXPECT_EQ(HostSettingsStore(dangling).load(), HostSettings::defaultValue());

    // A FIFO has no writer: reading it must not wait for one.
    const fs::path fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(HostSettingsStore(fifo).load(), HostSettings::defaultValue());

    // An empty path names no file, and loading it still gives the defaults rather than throwing.
    EXPECT_EQ(HostSettingsStore(fs::path()).load(), HostSettings::defaultValue());
}

TEST_F(SettingsStoreTest, SaveMakesMissingFoldersOwnerOnlyAndReadsBackEqual) {
    const fs::path file = root / "config" / "Quorlin" / "hosts.json";
    const HostSettingsStore store(file);
    const HostSettings settings =
        sampleSettings(3, RelayConfiguration::selfHosted("https://relay.example", "secret"));
    // save creates config and Quorlin itself; with the umask at 0, the 0700 checks below show that
    // the store sets owner-only modes explicitly.
    store.save(settings);
    EXPECT_EQ(store.load(), settings);

    EXPECT_EQ(modeOf(root / "config"), 0700u);
    EXPECT_EQ(modeOf(root / "config" / "Quorlin"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root), 0700u) << "an existing folder keeps its permissions";

    // Saving again into the folder that now exists works the same way.
    const HostSettings changed = sampleSettings(1, RelayConfiguration::disabled());
    store.save(changed);
    EXPECT_EQ(store.load(), changed);
}

TEST_F(SettingsStoreTest, SaveNarrowsAnExistingFileToOwnerOnly) {
    const fs::path file = root / "hosts.json";
    // root is widened to 0755 first, since mkdtemp created it 0700, so the later check shows the
    // store left an existing folder alone.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    writeText(file, R"({"remoteHosts":[],"relay":{"disabled":{}}})", 0666);
    // The old file is 0666 and loads fine; after a token is saved it must be 0600 even though the
    // file already existed.
    HostSettingsStore(file).save(sampleSettings(0, RelayConfiguration::selfHosted("https://r", "token")));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root), 0755u) << "an existing folder keeps its permissions";
}

TEST_F(SettingsStoreTest, TheSavedFileIsCompactJsonWithBothMembersAndNothingElse) {
    const fs::path file = root / "hosts.json";
    writeText(file, R"({"remoteHosts":[],"relay":{"disabled":{}},"handWritten":true})");
    const HostSettingsStore store(file);
    EXPECT_EQ(store.load().relay, RelayConfiguration::disabled());

    store.save(HostSettings::defaultValue());
    const std::string text = readText(file);
    // No space or newline anywhere means compact output. The hand-written extra member is gone
    // because the file is rewritten from the settings, not merged with the old text.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    const Json saved = json::parse(text);
    // Both members are written even for defaults: an empty hosts array and the n0Default envelope.
    EXPECT_EQ(saved, Json::parse(R"({"remoteHosts":[],"relay":{"n0Default":{}}})"));
    EXPECT_FALSE(fs::exists(root / "hosts.json.invalid")) << "a file that loaded is not kept aside";
}

TEST_F(SettingsStoreTest, AHandWrittenFileThatDidNotLoadIsKeptBesideTheNewOne) {
    const fs::path file = root / "hosts.json";
    const fs::path kept = root / "hosts.json.invalid";
    Json broken = tunnelHost(1).toJson();
    broken.erase("enabled");
    const std::string handWritten = "{\n  \"remoteHosts\": [" + broken.dump() +
                                    "],\n  \"relay\": {\"selfHosted\": {\"url\": \"https://relay.example\", "
                                    "\"authToken\": \"mine\"}}\n}\n";
    // Multi-line text that parses as JSON but has a host without enabled, so the whole file loads
    // as defaults.
    writeText(file, handWritten, 0600);

    const HostSettingsStore store(file);
    ASSERT_EQ(store.load(), HostSettings::defaultValue());
    const HostSettings change = sampleSettings(0, RelayConfiguration::disabled());
    store.save(change);
    EXPECT_EQ(store.load(), change);
    // The kept copy matches the user's text byte for byte, whitespace included, and sits beside a
    // new file holding the saved change.
    EXPECT_EQ(readText(kept), handWritten);

    // Later saves replace a file that loads, so the kept copy stays what the user wrote.
    store.save(sampleSettings(2, RelayConfiguration::n0Default()));
    EXPECT_EQ(readText(kept), handWritten);

    // A newer broken file takes the place of an older kept one.
    writeText(file, "{ not json", 0600);
    // The file fails to load again, so this save overwrites the older kept copy with the
    // unparsable text.
    store.save(change);
    EXPECT_EQ(readText(kept), "{ not json");
    EXPECT_EQ(store.load(), change);
}

TEST_F(SettingsStoreTest, FailedSavesLeaveTheOldFile) {
    // The settings folder's place is taken by a file.
    const fs::path blocker = root / "Quorlin";
    writeText(blocker, "not a folder");
    // Creating the Quorlin folder fails because a file is in the way; the failure is thrown as
    // std::system_error and the file is untouched.
    EXPECT_THROW(HostSettingsStore(blocker / "hosts.json").save(HostSettings::defaultValue()),
                 std::system_error);
    EXPECT_EQ(readText(blocker), "not a folder");

    // The settings file's place is taken by a folder.
    const fs::path folder = root / "hosts.json";
    fs::create_directories(folder / "inside");
    EXPECT_THROW(HostSettingsStore(folder).save(HostSettings::defaultValue()), std::system_error);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));

    // An empty path cannot be saved either; unlike load, save reports failure by throwing.
    EXPECT_THROW(HostSettingsStore(fs::path()).save(HostSettings::defaultValue()), std::system_error);

    // No temporary file is left behind by any of them.
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

// Watches the folder for new files and records the permissions each temporary file has when it is
// first seen. The file is created 0600, so no observation may show more.
class TemporaryFileWatcher {
public:
    // The watch is added before the thread starts, so files created after construction are queued
    // for run(); the descriptor is close-on-exec.
    explicit TemporaryFileWatcher(const fs::path& folder)
        : folder_(folder), fd_(::inotify_init1(IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
        thread_ = std::thread([this] { run(); });
    }
    ~TemporaryFileWatcher() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    // Stops and joins the thread before returning modes_, so the vector is read only after its
    // writer has finished; events still queued at that point are not recorded.
    std::vector<mode_t> observed() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return modes_;
    }

private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            // A 10 ms poll timeout makes the loop recheck stop_ at least that often instead of
            // blocking in read.
            if (::poll(&ready, 1, 10) <= 0) {
                continue;
            }
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Only named events for dot files are recorded; if stat fails because the file is
                // already gone, the event is dropped.
                if (event->len > 0 && event->name[0] == '.') {
                    struct stat info {};
                    if (::stat((folder_ / event->name).c_str(), &info) == 0) {
                        modes_.push_back(info.st_mode & 07777);
                    }
                }
                // Each record is a fixed header followed by len name bytes, so this steps to the
                // next event in the buffer.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    fs::path folder_;
    int fd_;
    // Atomic because the destructor or observed() sets it from another thread while run() reads
    // it.
    std::atomic<bool> stop_{false};
    std::vector<mode_t> modes_;
    std::thread thread_;
};

TEST_F(SettingsStoreTest, ReadersSeeTheOldOrTheNewFileNeverAMixture) {
    const fs::path file = root / "hosts.json";
    const HostSettingsStore store(file);
    // 400 hosts make the file large, so a reader that caught it partly written would get text that
    // fails to parse or matches neither value.
    const HostSettings large =
        sampleSettings(400, RelayConfiguration::selfHosted("https://relay.example", "token"));
    const HostSettings small = sampleSettings(1, RelayConfiguration::disabled());
    store.save(small);

    TemporaryFileWatcher watcher(root);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> mixtures{0};
    std::thread reader([&] {
        while (!done) {
            const HostSettings seen = store.load();
            // A load that falls back to the defaults also counts, since neither saved value equals
            // the defaults.
            if (!(seen == large || seen == small)) {
                ++mixtures;
            }
            ++reads;
        }
    });
    // Forty saves alternate between large and small while the reader loops, with the one store
    // shared by both threads.
    for (int i = 0; i < 40; ++i) {
        store.save(i % 2 == 0 ? large : small);
    }
    done = true;
    reader.join();

    EXPECT_EQ(mixtures.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    for (const mode_t mode : watcher.observed()) {
        EXPECT_EQ(mode, 0600u) << "a temporary file was readable by others";
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
        names.push_back(entry.path().filename().string());
    }
    // After the last save only hosts.json remains: no temporary file, and no .invalid copy, since
    // every replaced file had loaded.
    EXPECT_EQ(names, std::vector<std::string>{"hosts.json"});
}

// Environment variables of this process, restored when the test ends.
class ScopedEnvironment {
public:
    // Records each name's current value, or nullopt when it is unset, so the destructor can unset
    // names that did not exist instead of setting them empty.
    explicit ScopedEnvironment(std::vector<std::string> names) {
        for (auto& name : names) {
            const char* value = std::getenv(name.c_str());
            saved_.emplace_back(std::move(name),
                                value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HostSettingsLocation, FollowsXdgConfigHomeElseTheHomeFolder) {
    const ScopedEnvironment environment({"XDG_CONFIG_HOME", "HOME"});
    ::setenv("HOME", "/home/someone", 1);

    ::setenv("XDG_CONFIG_HOME", "/var/config", 1);
    // An absolute XDG_CONFIG_HOME is used as the config folder; a relative or empty one is treated
    // like an unset one, and HOME/.config is used instead.
    EXPECT_EQ(HostSettingsStore::applicationSupportURL(), fs::path("/var/config/Quorlin/hosts.json"));

    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(HostSettingsStore::applicationSupportURL(),
              fs::path("/home/someone/.config/Quorlin/hosts.json"));

    ::setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(HostSettingsStore::applicationSupportURL(),
              fs::path("/home/someone/.config/Quorlin/hosts.json"));

    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(HostSettingsStore::applicationSupportURL(),
              fs::path("/home/someone/.config/Quorlin/hosts.json"));

    // Without HOME the account's home folder is used.
    ::unsetenv("HOME");
    // Without HOME the folder comes from the account, which this test cannot fix, so only the last
    // two path parts are checked.
    const fs::path fromAccount = HostSettingsStore::applicationSupportURL();
    EXPECT_EQ(fromAccount.filename(), "hosts.json");
    EXPECT_EQ(fromAccount.parent_path().filename(), "Quorlin");
}

} // namespace
} // namespace quorlin
