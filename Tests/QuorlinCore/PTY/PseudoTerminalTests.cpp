#include "QuorlinCore/PTY/PseudoTerminal.hpp"

#include "QuorlinCore/PTY/TerminalRecorder.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
using testing::startScript;
using testing::TerminalRecorder;

// Sets or removes an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ExitCase {
    const char* script;
    std::int32_t code;
};

TEST(PseudoTerminal, ReportsEachExitCodeOnceAfterTheOutput) {
    const ExitCase cases[] = {
        {"echo out; exit 3", 3},          {"echo out; exit 0", 0},         {"echo out; kill -KILL $$", 137},
        {"echo out; kill -TERM $$", 143}, {"echo out; kill -HUP $$", 129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TerminalRecorder recorder;
        PseudoTerminal terminal;
        recorder.attach(terminal);
        startScript(terminal, recorder, c.script);
        ASSERT_TRUE(recorder.waitForExit());
        EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{c.code});
        EXPECT_EQ(recorder.outputAtExit(), recorder.text().size());
        EXPECT_NE(recorder.text().find("out"), std::string::npos);
        EXPECT_FALSE(terminal.isRunning());
    }
}

// Everything a program writes right before it ends reaches the output callback, before the exit.
TEST(PseudoTerminal, DeliversTheWholeTailOfAProgramThatExitsAtOnce) {
    std::string expected;
    for (int i = 0; expected.size() < 20000; ++i)
        expected += std::to_string(i) + ",";
    expected.resize(20000);
    auto path = std::filesystem::temp_directory_path() / ("quorlin-tail-" + std::to_string(::getpid()));
    std::ofstream(path) << expected;

    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        TerminalRecorder recorder;
        PseudoTerminal terminal;
        recorder.attach(terminal);
        terminal.start("/bin/cat", {path.string()}, std::nullopt, std::nullopt, recorder.output());
        ASSERT_TRUE(recorder.waitForExit());
        EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{0});
        ASSERT_EQ(recorder.text().size(), expected.size());
        EXPECT_EQ(recorder.text(), expected);
        EXPECT_EQ(recorder.outputAtExit(), expected.size());
    }
    std::filesystem::remove(path);
}

// Paused output stays in the terminal and the program waits; resumed, everything arrives in
// order, and an exit while paused is still reported.
TEST(PseudoTerminal, PausedOutputHoldsTheProgramBackAndLosesNothing) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    terminal.start("/usr/bin/seq", {"1", "300000"}, std::nullopt, std::nullopt, recorder.output());
    terminal.setOutputPaused(true);
    // What was being read when the pause came may still arrive, as late as a loaded machine runs
    // the reader; after that, nothing more. Should the pause not hold, the output only settles
    // once the program has ended, which the check on its exit below sees.
    auto held = recorder.text().size();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto now = recorder.text().size();
        if (now == held && now > 0)
            break;
        held = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.text().size(), held);
    EXPECT_TRUE(recorder.exits().empty());

    terminal.setOutputPaused(false);
    ASSERT_TRUE(recorder.waitForExit());
    std::string expected;
    for (int i = 1; i <= 300000; ++i)
        expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(recorder.text(), expected);
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{0});
}

// A reader that can no longer wait for its events still ends the output, reaps the program and
// reports the exit. The wait is made to fail by a descriptor limit below the number of
// descriptors it waits on.
TEST(PseudoTerminal, ReportsTheExitWhenTheReaderCanNoLongerWait) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    // Output every 0.2 seconds brings the reader back to its wait while the limit is low.
    startScript(terminal, recorder, "echo ready; while :; do sleep 0.2; echo tick; done");
    ASSERT_TRUE(recorder.waitForText("ready"));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool exited = recorder.waitForExit();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(exited);
    // Ending the output closes the terminal, which hangs the program up.
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{129});
    EXPECT_FALSE(terminal.isRunning());
}

std::vector<std::pair<std::string, std::string>> environmentOf(const std::string& output) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return entries;
}

struct EnvironmentCase {
    const char* name;
    const char* hostTerm; // null: absent
    std::optional<std::map<std::string, std::string>> overrides;
    const char* expectedTerm;
};

TEST(PseudoTerminal, BuildsTheProgramEnvironmentSortedByKey) {
    const EnvironmentCase cases[] = {
        {"no TERM", nullptr, std::nullopt, "xterm-256color"},
        {"host TERM stays", "vt100", std::nullopt, "vt100"},
        {"empty host TERM stays", "", std::nullopt, ""},
        {"override replaces", "vt100", std::map<std::string, std::string>{{"TERM", "dumb"}}, "dumb"},
        {"override without host TERM", nullptr, std::map<std::string, std::string>{{"TERM", "dumb"}}, "dumb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment term("TERM", c.hostTerm);
        auto overrides = c.overrides.value_or(std::map<std::string, std::string>{});
        overrides["QUORLIN_A"] = "1";
        overrides["QUORLIN_A0"] = "2";
        TerminalRecorder recorder;
        PseudoTerminal terminal;
        recorder.attach(terminal);
        terminal.start("/usr/bin/env", {}, std::nullopt, overrides, recorder.output());
        ASSERT_TRUE(recorder.waitForExit());
        auto entries = environmentOf(recorder.text());
        std::optional<std::string> seenTerm;
        for (const auto& [key, value] : entries) {
            if (key == "TERM")
                seenTerm = value;
        }
        EXPECT_EQ(seenTerm, std::string(c.expectedTerm));
        for (std::size_t i = 1; i < entries.size(); ++i) {
            EXPECT_LT(entries[i - 1].first, entries[i].first);
        }
    }
}

TEST(PseudoTerminal, FailedStartsLeaveTheTerminalIdle) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    try {
        terminal.start("/nonexistent/quorlin-program", {}, std::nullopt, std::nullopt, recorder.output());
        FAIL() << "started a missing program";
    } catch (const PseudoTerminalError& error) {
        EXPECT_EQ(error, PseudoTerminalError::spawnFailed(2));
    }
    EXPECT_FALSE(terminal.isRunning());

    {
        ScopedEnvironment shell("SHELL", "");
        try {
            terminal.startShell(recorder.output());
            FAIL() << "started an empty SHELL";
        } catch (const PseudoTerminalError& error) {
            EXPECT_EQ(error.which(), PseudoTerminalError::Case::spawnFailed);
        }
    }
    EXPECT_FALSE(terminal.isRunning());

    startScript(terminal, recorder, "echo second");
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{0});
}

TEST(PseudoTerminal, RefusesASecondStartAndKeepsTheRunningProgram) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    startScript(terminal, recorder, "read line; echo got:$line");
    TerminalRecorder other;
    try {
        startScript(terminal, other, "echo intruder");
        FAIL() << "a second start succeeded";
    } catch (const PseudoTerminalError& error) {
        EXPECT_EQ(error.which(), PseudoTerminalError::Case::alreadyRunning);
    }
    terminal.write(std::string_view("first\n"));
    ASSERT_TRUE(recorder.waitForText("got:first"));
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(other.text(), "");

    // Once the first program has completed, the terminal runs another.
    recorder.clear();
    startScript(terminal, recorder, "exit 5");
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{5});
}

TEST(PseudoTerminal, StartsTheProgramAsLeaderOfItsOwnSessionWithOnlyTheTerminal) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    auto folder = std::filesystem::temp_directory_path();
    terminal.start("/bin/sh", {"-c", "echo pid=$$; echo dir=$(pwd); read x"}, folder, std::nullopt,
                   recorder.output());
    ASSERT_TRUE(recorder.waitForText("dir="));
    ASSERT_TRUE(recorder.waitForText("\n"));
    auto text = recorder.text();
    auto pidStart = text.find("pid=") + 4;
    pid_t pid = std::stoi(text.substr(pidStart));
    EXPECT_NE(text.find("dir=" + std::filesystem::canonical(folder).string()), std::string::npos);
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(::getpgid(pid), pid);

    std::vector<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        descriptors.push_back(entry.path().filename().string());
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
    auto tty = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string();
    EXPECT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;

    terminal.write(std::string_view("\n"));
    ASSERT_TRUE(recorder.waitForExit());
}

TEST(PseudoTerminal, ResizesTheWindowWithinItsLimits) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    startScript(terminal, recorder, "stty size; read x; stty size; read x; stty size");
    ASSERT_TRUE(recorder.waitForText("24 80"));
    terminal.setWindowSize(0, 5000);
    terminal.write(std::string_view("\n"));
    ASSERT_TRUE(recorder.waitForText("1000 1"));
    terminal.setWindowSize(132, 43);
    terminal.write(std::string_view("\n"));
    ASSERT_TRUE(recorder.waitForText("43 132"));
    ASSERT_TRUE(recorder.waitForExit());
}

TEST(PseudoTerminal, WritingWithoutAProgramDoesNothing) {
    PseudoTerminal terminal;
    terminal.write(std::string_view("ignored\x03"));
    terminal.setWindowSize(10, 10);
    terminal.interrupt();
    terminal.stop();
    terminal.stopAndWait();
    EXPECT_FALSE(terminal.isRunning());
}

// The end of each burst follows its last chunk: after an echo's chunk, and after a flood's
// chunks once the program has gone quiet, and never without a chunk before it.
TEST(PseudoTerminal, ReportsTheEndOfEachBurstAfterItsLastChunk) {
    TerminalRecorder recorder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char> events; // 'c' a chunk, 'e' the end of a burst
    std::string text;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    terminal.setOnOutputBurstEnd([&] {
        std::lock_guard guard(mutex);
        events.push_back('e');
        changed.notify_all();
    });
    terminal.start("/bin/sh", {"-c", "stty raw -echo; echo ready; exec cat"}, std::nullopt, std::nullopt,
                   [&](Bytes chunk) {
                       std::lock_guard guard(mutex);
                       events.push_back('c');
                       text.append(asText(chunk));
                       changed.notify_all();
                   });
    const auto settledOn = [&](const std::string& needle) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 10s, [&] {
            return text.find(needle) != std::string::npos && !events.empty() && events.back() == 'e';
        });
    };
    ASSERT_TRUE(settledOn("ready"));
    terminal.write(std::string_view("k"));
    ASSERT_TRUE(settledOn("k"));
    terminal.write(std::string_view(std::string(200'000, 'x') + "done"));
    ASSERT_TRUE(settledOn("done"));
    std::unique_lock guard(mutex);
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == 'e') {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(events[i - 1], 'c') << i;
        }
    }
    guard.unlock();
    terminal.stop();
    ASSERT_TRUE(recorder.waitForExit());
}

// A program that never reads its input must not hold up the caller that writes it.
TEST(PseudoTerminal, WritingNeverWaitsForTheProgram) {
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    terminal.setGracefulExitTimeout(200ms);
    recorder.attach(terminal);
    // Raw mode: the terminal takes no more input once its buffers are full (in canonical mode
    // it would discard the overflow instead).
    startScript(terminal, recorder, "stty raw -echo; echo ready; exec sleep 30");
    ASSERT_TRUE(recorder.waitForText("ready"));
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 8; ++i)
        terminal.write(std::string_view(block));
    terminal.stop();
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.exits(), std::vector<std::int32_t>{129});
}

// A process out of descriptors (say, many other sessions took them) still gets keys to the
// programs it already runs: the writer cannot duplicate the master then and writes on it itself.
// The sanitizers' own checks need descriptors (UndefinedBehaviorSanitizer tests whether memory
// is readable through a pipe, and reports every virtual call as invalid when it cannot make one),
// so this case runs in the ordinary build only.
#if defined(__SANITIZE_ADDRESS__)
#define QUORLIN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLIN_SANITIZED_BUILD 1
#endif
#endif

TEST(PseudoTerminal, TakesInputWhenTheProcessHasNoDescriptorLeft) {
#ifdef QUORLIN_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    recorder.attach(terminal);
    startScript(terminal, recorder, "read line; echo got:$line");
    // A low limit for a while, so that running out is quick.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator());
    rlimit low{static_cast<rlim_t>(open + 32), old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    while (true) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        taken.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    terminal.write(std::string_view("last-key\n"));
    const bool answered = recorder.waitForText("got:last-key");
    for (const int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(answered);
    ASSERT_TRUE(recorder.waitForExit());
}

} // namespace
} // namespace quorlin
