/*
 * Checks a file service that lists and reads only paths that resolve inside the current home
 * folder. The fixture builds a fresh temporary tree with links of every kind (inside, outside,
 * relative, dangling and looping) and a FIFO, then points HOME at the home folder for the length
 * of each test. Pure path resolution goes through homeScopedURL, request-level answers through
 * list and read, and openBeneath is called directly in both its kernel and its walking mode. A
 * last test swaps a real folder with an outside link in a tight loop and checks that no request
 * sees outside content.
 */
#include "QuorlinCore/Host/FileService.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace quorlin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home folder of its own under a fresh temporary folder, with HOME pointing at it:
//   root/ann            the home folder
//   root/ann2           a sibling whose name starts like the home folder's
//   root/outside        somewhere else
class FileServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs a writable buffer ending in six X's and rewrites them in place, so pattern
        // holds the created folder's name afterwards.
        std::string pattern = (fs::temp_directory_path() / "quorlin-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The service answers with resolved paths; /tmp may itself be a link.
        root = fs::canonical(pattern);
        home = root / "ann";
        outside = root / "outside";
        sibling = root / "ann2";
        // The real folder named "~" inside home lets tests tell a leading tilde that names this
        // folder apart from one that means home.
        for (const auto& folder : {home, outside, sibling, home / "docs", home / "~" / "x"})
            fs::create_directories(folder);
        write(home / "file.txt", "hello");
        write(home / ".hidden", "dot");
        write(home / "empty", "");
        write(home / "docs" / "note.txt", "inside");
        write(outside / "secret.txt", "OUTSIDE");
        write(sibling / "secret.txt", "SIBLING");
        // Each link covers one case: link-out is absolute to outside, link-up is relative and
        // climbs out, link-in is absolute inside, rel-in is relative inside, loop names itself,
        // dangling names a missing entry and file-link leads to a regular file.
        fs::create_directory_symlink(outside, home / "link-out");
        fs::create_directory_symlink("../outside", home / "link-up");
        fs::create_directory_symlink(home / "docs", home / "link-in");
        fs::create_directory_symlink("docs", home / "rel-in");
        fs::create_symlink("loop", home / "loop");
        fs::create_symlink("nowhere", home / "dangling");
        fs::create_symlink(home / "file.txt", home / "file-link");
        // The FIFO appears in listings as a non-directory and checks that reading never blocks in
        // open().
        ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);

        // HOME is saved because the tests change it and the service reads it on each call;
        // TearDown puts it back or unsets it.
        if (const char* previous = std::getenv("HOME"))
            previousHome = previous;
        ::setenv("HOME", home.c_str(), 1);
    }

    void TearDown() override {
        if (previousHome)
            ::setenv("HOME", previousHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ignored;
        // The unreadable-folder test leaves "locked" with no permissions, and remove_all could not
        // descend into it. The error_code overloads keep a missing entry from throwing during
        // cleanup.
        fs::permissions(home / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }

    static void write(const fs::path& file, const std::string& content) {
        // Binary mode writes content byte for byte, and an empty string leaves an empty file. The
        // temporary stream closes at the end of the statement, so the file is complete before the
        // next line.
        std::ofstream(file, std::ios::binary) << content;
    }

    // Keeps the entries' order, so a comparison also checks the sorting.
    static std::vector<std::string> names(const FileList& list) {
        std::vector<std::string> result;
        for (const auto& entry : list.entries)
            result.push_back(entry.name);
        return result;
    }

    fs::path root, home, outside, sibling;
    // nullopt when HOME was unset before the test, which makes TearDown unset it again.
    std::optional<std::string> previousHome;
};

TEST_F(FileServiceTest, HomeScopedURLConfinesResolvedPathsToTheHomeFolder) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<fs::path> resolved;
    };
    // A nullopt in resolved means refused. Existence is not required ("missing/deeper" resolves),
    // but a link met after a missing part is still checked. The sibling cases matter because
    // home's path is a string prefix of the sibling's. The NUL case keeps all 19 characters: cut
    // at the NUL it would read "docs", which is inside, yet it must be refused.
    const Case cases[] = {
        {"empty names home", "", home},
        {"tilde names home", "~", home},
        {"relative", "docs", home / "docs"},
        {"dots are removed", "./docs/./", home / "docs"},
        {"a leading tilde is a folder name", "~/x", home / "~" / "x"},
        {"absolute inside", (home / "docs").string(), home / "docs"},
        {"climbing out and back in", "docs/../../ann/docs", home / "docs"},
        {"missing parts are kept", "missing/deeper", home / "missing" / "deeper"},
        {"link inside pointing inside", "link-in/note.txt", home / "docs" / "note.txt"},
        {"relative link inside", "rel-in", home / "docs"},
        {"root", "/", std::nullopt},
        {"climbing out", "docs/../..", std::nullopt},
        {"climbing into the sibling", "../ann2/secret.txt", std::nullopt},
        {"absolute sibling", sibling.string(), std::nullopt},
        {"absolute outside", (outside / "secret.txt").string(), std::nullopt},
        {"absolute link out", "link-out", std::nullopt},
        {"through an absolute link out", "link-out/secret.txt", std::nullopt},
        {"through a relative link out", "link-up/secret.txt", std::nullopt},
        {"a link reached after a missing part", "missing/../link-out/secret.txt", std::nullopt},
        {"a link loop", "loop", std::nullopt},
        {"a NUL in the path", std::string("docs\0/../../outside", 19), std::nullopt},
    };
    const fs::path homeLink = root / "home-link";
    fs::create_directory_symlink(home, homeLink);
    // Home is given plainly, with a trailing slash and through a link to it, and every case must
    // give the same answer each time.
    for (const auto& givenHome : {home, fs::path(home.string() + "/"), homeLink}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with home " + givenHome.string());
            EXPECT_EQ(FileService::homeScopedURL(c.path, givenHome), c.resolved);
        }
    }
    // A relative home is refused outright, even for a path that would lie under it.
    EXPECT_EQ(FileService::homeScopedURL("docs", "relative/home"), std::nullopt);
}

TEST_F(FileServiceTest, HomeIsReadAfreshFromTheEnvironmentThenThePasswordDatabase) {
    EXPECT_EQ(FileService::currentHome(), home);
    ASSERT_TRUE(FileService::list(""));
    EXPECT_EQ(FileService::list("")->path, home.string());

    ::setenv("HOME", outside.c_str(), 1);
    // The new HOME takes effect on the very next call, so home is not cached.
    EXPECT_EQ(FileService::list("")->path, outside.string());
    EXPECT_EQ(FileService::read("secret.txt")->path, (outside / "secret.txt").string());

    ::setenv("HOME", "relative", 1);
    // A relative HOME is not used; the answer falls back to an absolute folder, and unsetting HOME
    // gives that same folder.
    const fs::path fromDatabase = FileService::currentHome();
    EXPECT_TRUE(fromDatabase.is_absolute()) << fromDatabase;
    ::unsetenv("HOME");
    EXPECT_EQ(FileService::currentHome(), fromDatabase);
}

TEST_F(FileServiceTest, ListsVisibleEntriesWithTheirAttributes) {
    for (const std::string& path : {std::string(), std::string("~"), home.string()}) {
        SCOPED_TRACE(path);
        const auto list = FileService::list(path);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->path, home.string());
        // The entries are sorted by code point, so "file-link" ('-' is 0x2D) comes before
        // "file.txt" ('.' is 0x2E), and "~" (0x7E) comes after every lowercase name. ".hidden" is
        // left out. Links described as themselves report the length of their target text:
        // "nowhere" gives 7, "../outside" gives 10 and "loop" gives 4.
        const std::vector<FileEntry> expected{
            // A link inside is described as what it leads to; one that leaves the home folder,
            // dangles or loops as itself: size is the length of the target text.
            {"dangling", false, 7},  {"docs", true, 0},
            {"empty", false, 0},     {"fifo", false, 0},
            {"file-link", false, 5}, {"file.txt", false, 5},
            {"link-in", true, 0},    {"link-out", false, static_cast<std::int64_t>(outside.string().size())},
            {"link-up", false, 10},  {"loop", false, 4},
            {"rel-in", true, 0},     {"~", true, 0},
        };
        EXPECT_EQ(list->entries, expected);
    }
}

TEST_F(FileServiceTest, ListingFollowsLinksInsideButAnswersMissingAndFilesAsEmpty) {
    const auto throughLink = FileService::list("link-in");
    ASSERT_TRUE(throughLink);
    // Listing through a link inside reports the resolved folder, not the link's path.
    EXPECT_EQ(throughLink->path, (home / "docs").string());
    EXPECT_EQ(names(*throughLink), std::vector<std::string>{"note.txt"});

    struct Case {
        std::string path;
        fs::path resolved;
    };
    // Missing folders, files and the FIFO give an empty list instead of a failure.
    // "missing/../gone/" resolves to home/gone: the missing part is dropped and so is the trailing
    // slash.
    for (const auto& c :
         {Case{"missing", home / "missing"}, Case{"missing/../gone/", home / "gone"},
          Case{"file.txt", home / "file.txt"}, Case{"fifo", home / "fifo"}, Case{"~/x", home / "~" / "x"}}) {
        SCOPED_TRACE(c.path);
        const auto list = FileService::list(c.path);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->path, c.resolved.string());
        EXPECT_TRUE(list->entries.empty());
    }
}

TEST_F(FileServiceTest, ListingRefusesEverythingOutsideTheHomeFolder) {
    // Every one of these is refused, whether it is outside by an absolute path, by climbing, by
    // the sibling that shares home's prefix, or through a link or a loop.
    for (const std::string& path : {std::string("/"), std::string(".."), std::string("docs/../.."),
                                    sibling.string(), std::string("../ann2"), std::string("link-out"),
                                    std::string("link-up"), std::string("loop"), outside.string()}) {
        EXPECT_EQ(FileService::list(path), std::nullopt) << path;
    }
}

TEST_F(FileServiceTest, ListingAFolderThatCannotBeReadFails) {
    fs::create_directory(home / "locked");
    fs::permissions(home / "locked", fs::perms::none);
    // Without root the cleared permissions already stop the listing. As root they don't, so the
    // test hands the tree to an unprivileged uid and checks the listing from a child that runs as
    // that uid.
    if (::geteuid() != 0) {
        EXPECT_EQ(FileService::list("locked"), std::nullopt);
        return;
    }
    // Root reads every folder; a child that drops to an unprivileged user meets the lock.
    constexpr uid_t nobody = 65534;
    // mkdtemp creates the root folder with mode 0700, so the unprivileged child could not even
    // reach home unless the root is re-owned too. lchown re-owns links themselves rather than
    // their targets.
    ASSERT_EQ(::lchown(root.c_str(), nobody, nobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    // EXPECT_EXIT runs the block in a child process. setgid has to come before setuid, because
    // once the uid is dropped the group can no longer be changed. Exit code 2 marks a failure to
    // drop privileges, and 0 means home lists while "locked" does not.
    EXPECT_EXIT(
        {
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                std::_Exit(2);
            std::_Exit(FileService::list("") && !FileService::list("locked") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileServiceTest, ListsTheFirst500VisibleNamesInCodePointOrder) {
    const fs::path crowd = home / "crowd";
    fs::create_directory(crowd);
    std::vector<std::string> visible;
    // The prefixes cycle with i % 4: i=0 gives "b0", 1 gives "B1", 2 gives "a2" and 3 gives "Z3".
    // That makes 150 names each, and in byte order all the "B" and "Z" names and all the "a" names
    // come before 50 of the "b" names.
    const char* prefixes[] = {"b", "B", "a", "Z"};
    for (int i = 0; i < 600; ++i) {
        // Unpadded numbers: "a10" sorts before "a9", capitals before small letters.
        const std::string name = prefixes[i % 4] + std::to_string(i);
        visible.push_back(name);
        // Each file's size is i % 7, so the size check further down can recover i from the name.
        write(crowd / name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
    // The dotted names are hidden and must not use up any of the 500 places.
    for (int i = 0; i < 50; ++i)
        write(crowd / ("." + std::to_string(i)), "");
    // Not UTF-8: it could not be sent, nor asked for again; it would sort among the first 500.
    write(crowd / "a\xFF", "");
    // For these ASCII names std::sort's byte comparison gives the same order as code points.
    // Cutting the sorted list to 500 gives exactly what the list should return.
    std::sort(visible.begin(), visible.end());
    visible.resize(500);

    const auto list = FileService::list("crowd");
    ASSERT_TRUE(list);
    EXPECT_EQ(names(*list), visible);
    for (const auto& entry : list->entries)
        EXPECT_EQ(entry.sizeBytes, std::stoi(entry.name.substr(1)) % 7) << entry.name;
}

TEST_F(FileServiceTest, SortsNamesAfterCanonicalComposition) {
    const fs::path folder = home / "accents";
    fs::create_directory(folder);
    const std::string decomposedE = "e\xCC\x81"; // e + combining acute: composes to U+00E9
    const std::string composedEa = "\xC3\xA9"
                                   "a"; // U+00E9 then a
    for (const auto& name : {std::string("f"), std::string("z"), std::string("e"), decomposedE, composedEa,
                             std::string("Z"), std::string("a")})
        write(folder / name, "");
    const auto list = FileService::list("accents");
    ASSERT_TRUE(list);
    // U+00E9 sorts after "z"; the name itself is listed as it is on disk.
    EXPECT_EQ(names(*list), (std::vector<std::string>{"Z", "a", "e", "f", "z", decomposedE, composedEa}));
}

TEST_F(FileServiceTest, ReadsTheStartOfRegularFilesInsideTheHomeFolder) {
    const auto frame = FileService::read("file.txt");
    ASSERT_TRUE(frame);
    // The FileFrame fields are the resolved path, whether the data was cut, and the bytes
    // themselves.
    EXPECT_EQ(*frame, (FileFrame{(home / "file.txt").string(), false, toBytes("hello")}));

    const auto throughLink = FileService::read("link-in/note.txt");
    ASSERT_TRUE(throughLink);
    EXPECT_EQ(*throughLink, (FileFrame{(home / "docs" / "note.txt").string(), false, toBytes("inside")}));

    // The pattern repeats every 251 bytes, which does not divide the limit, so data taken from a
    // wrong offset would not match.
    std::string content(FileService::maxReadBytes + 1, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    write(home / "exact", content.substr(0, FileService::maxReadBytes));
    write(home / "longer", content);
    const Bytes limit = toBytes(std::string_view(content).substr(0, FileService::maxReadBytes));
    ASSERT_EQ(limit.size(), 262144u);
    // A file exactly at the limit is not marked as cut; one more byte sets the flag while giving
    // the same first 262144 bytes.
    EXPECT_EQ(FileService::read("exact"), (FileFrame{(home / "exact").string(), false, limit}));
    EXPECT_EQ(FileService::read("longer"), (FileFrame{(home / "longer").string(), true, limit}));
}

TEST_F(FileServiceTest, ReadingGivesNothingForFoldersEmptyFilesAndAnythingOutside) {
    // A folder, an empty file, a missing file, anything outside and a loop all give nullopt alike.
    for (const std::string& path :
         {std::string(""), std::string("~"), std::string("docs"), std::string("empty"),
          std::string("missing"), std::string("link-out/secret.txt"), std::string("link-up/secret.txt"),
          std::string("../ann2/secret.txt"), (sibling / "secret.txt").string(),
          (outside / "secret.txt").string(), std::string("/etc/hostname"), std::string("loop")}) {
        EXPECT_EQ(FileService::read(path), std::nullopt) << path;
    }
}

TEST_F(FileServiceTest, ReadingAFifoDoesNotWaitForAWriter) {
    // The read runs on another thread so the test itself cannot hang if opening the FIFO blocks.
    auto pending = std::async(std::launch::async, [] { return FileService::read("fifo"); });
    if (pending.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO waited for a writer";
        // Opening the write end releases a reader stuck in open().
        const int writer = ::open((home / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // Without the release above, get() and the future's destructor would wait for ever.
    EXPECT_EQ(pending.get(), std::nullopt);
}

// Links that stay inside are followed, an absolute one too; those that leave, dangle or loop are
// not. The same with the kernel's resolution and with the walk for kernels without it.
TEST_F(FileServiceTest, OpeningBeneathFollowsLinksInsideAndNeverLeaves) {
    // An O_PATH handle to home is only a base for resolution and is never read.
    const UniqueFd homeFd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(homeFd.valid());
    fs::create_directories(home / "work" / "code");
    write(home / "work" / "code" / "main.c", "int main;");
    // ~/code -> ~/work/code, as `ln -s ~/work/code ~/code` makes it; and a chain of both kinds.
    fs::create_directory_symlink(home / "work" / "code", home / "code");
    fs::create_directory_symlink("code", home / "chain");
    // "self" is an absolute link to home itself, so "self/self/docs" passes through home twice and
    // stays inside.
    fs::create_directory_symlink(home, home / "self");
    // An absolute link inside whose target is missing gives ENOENT, not EXDEV.
    fs::create_directory_symlink(home / "missing", home / "dangling-in");
    // The sibling's path begins with home's path as text, so only a check by path components tells
    // it apart from home.
    fs::create_directory_symlink(sibling, home / "link-sibling");
    struct Case {
        std::string relative;
        int flags;
        int error;            // 0 when the open succeeds
        std::string contents; // what a successful read of a file gives
    };
    const Case cases[] = {
        {"docs/note.txt", O_RDONLY, 0, "inside"},
        {".", O_RDONLY | O_DIRECTORY, 0, ""},
        {"~/x", O_PATH, 0, ""},
        {"docs/../file.txt", O_RDONLY, 0, "hello"},
        {"rel-in/note.txt", O_RDONLY, 0, "inside"},
        {"rel-in", O_RDONLY | O_DIRECTORY, 0, ""},
        {"link-in/note.txt", O_RDONLY, 0, "inside"},
        {"code/main.c", O_RDONLY, 0, "int main;"},
        {"chain/main.c", O_RDONLY, 0, "int main;"},
        {"self/self/docs/note.txt", O_RDONLY, 0, "inside"},
        {"file-link", O_RDONLY, 0, "hello"},
        {"link-in/../file.txt", O_RDONLY, 0, "hello"},
        {"link-out", O_PATH, EXDEV, ""},
        {"link-out/secret.txt", O_RDONLY, EXDEV, ""},
        {"link-up/secret.txt", O_RDONLY, EXDEV, ""},
        {"link-sibling/secret.txt", O_RDONLY, EXDEV, ""},
        {"../outside/secret.txt", O_RDONLY, EXDEV, ""},
        {"docs/../../outside", O_PATH, EXDEV, ""},
        {(outside / "secret.txt").string(), O_RDONLY, EXDEV, ""},
        {"dangling", O_RDONLY, ENOENT, ""},
        {"dangling-in", O_PATH, ENOENT, ""},
        {"loop", O_RDONLY, ELOOP, ""},
        {"missing/x", O_PATH, ENOENT, ""},
        {"file.txt/x", O_PATH, ENOTDIR, ""},
    };
    const std::vector<std::string> names{home.string()};
    // Each case runs once with the kernel's resolution and once with the walk, and both must give
    // the same error codes.
    for (const bool kernel : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.relative + (kernel ? " (openat2)" : " (walk)"));
            // errno is cleared first so a value left from an earlier case cannot satisfy the
            // check.
            errno = 0;
            const UniqueFd fd = FileService::openBeneath(homeFd.get(), names, c.relative, c.flags, kernel);
            EXPECT_EQ(fd.valid(), c.error == 0);
            if (c.error != 0) {
                EXPECT_EQ(errno, c.error);
            } else if (!c.contents.empty()) {
                char buffer[64] = {};
                const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
                // read() may return -1; the count is clamped to 0 so the string is built from a
                // valid length.
                EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0), c.contents);
            }
        }
    }
}

// Through the requests: a linked project folder lists and opens; a link that leaves is refused
// with the failure of any outside path.
TEST_F(FileServiceTest, RequestsOpenLinksInsideTheHomeFolderOnly) {
    fs::create_directories(home / "work" / "code");
    write(home / "work" / "code" / "main.c", "int main;");
    fs::create_directory_symlink(home / "work" / "code", home / "code");

    const auto listing = FileService::list("code");
    ASSERT_TRUE(listing);
    // The linked project folder is reported by its real path, and main.c's size is the 9 bytes of
    // "int main;".
    EXPECT_EQ(listing->path, (home / "work" / "code").string());
    EXPECT_EQ(listing->entries, (std::vector<FileEntry>{{"main.c", false, 9}}));
    const auto frame = FileService::read("code/main.c");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, toBytes("int main;"));
    const auto linkedFile = FileService::read("file-link");
    ASSERT_TRUE(linkedFile);
    EXPECT_EQ(linkedFile->data, toBytes("hello"));

    EXPECT_EQ(FileService::list("link-out"), std::nullopt);
    EXPECT_EQ(FileService::read("link-out/secret.txt"), std::nullopt);
    EXPECT_EQ(FileService::read("link-up/secret.txt"), std::nullopt);
    EXPECT_EQ(FileService::read("dangling"), std::nullopt);
}

// A thread keeps exchanging the real folder "race" with a link of the same name to the outside
// folder; no request may ever see the outside content, whichever moment it lands in.
TEST_F(FileServiceTest, ALinkSwappedInDuringARequestNeverLeadsOutside) {
    fs::create_directory(home / "race");
    write(home / "race" / "f.txt", "inside");
    write(outside / "f.txt", "OUTSIDE");
    fs::create_directory_symlink(outside, home / "race.swap");

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::atomic<int> swapError{0};
    // RENAME_EXCHANGE swaps both names atomically, so at any moment "race" is either the real
    // folder or a link to outside. Any failed swap is recorded and ends the thread.
    std::thread swapper([&] {
        const std::string a = (home / "race").string();
        const std::string b = (home / "race.swap").string();
        while (!stop) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
                swapError = errno;
                return;
            }
            ++swaps;
        }
    });

    const UniqueFd homeFd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const Bytes outsideBytes = toBytes("OUTSIDE");
    // A request may fail while the link is in place, but any answer that does come must hold
    // inside content and the inside path. The loop stops at the first failure to avoid thousands
    // of repeated reports.
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        if (auto frame = FileService::read("race/f.txt")) {
            EXPECT_EQ(frame->data, toBytes("inside"));
            EXPECT_EQ(frame->path, (home / "race" / "f.txt").string());
        }
        if (auto list = FileService::list("race")) {
            EXPECT_EQ(list->path, (home / "race").string());
            for (const auto& entry : list->entries)
                EXPECT_EQ(entry.name, "f.txt");
        }
        for (const bool kernel : {true, false}) {
            const UniqueFd fd =
                FileService::openBeneath(homeFd.get(), {home.string()}, "race/f.txt", O_RDONLY, kernel);
            if (!fd.valid())
                continue;
            char buffer[16] = {};
            const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0), "inside");
        }
    }
    // The thread is stopped and joined before the final checks, so it never touches these locals
    // after the test body ends.
    stop = true;
    swapper.join();
    EXPECT_EQ(swapError, 0);
    // At least one swap must have happened, or the race was never exercised.
    EXPECT_GT(swaps, 0);
}

} // namespace
} // namespace quorlin
