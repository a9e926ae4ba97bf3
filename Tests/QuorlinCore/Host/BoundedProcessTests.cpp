#include "QuorlinCore/Host/BoundedProcess.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorlin {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> runScript(const std::string& script, std::chrono::duration<double> timeout = 5s) {
    return BoundedProcess::run("/bin/sh", {"-c", script}, timeout);
}

struct RunCase {
    const char* name;
    std::string script;
    std::optional<std::string> result;
};

TEST(BoundedProcess, GivesTheOutputOnlyForACleanExitWithText) {
    const std::string cap = std::to_string(BoundedProcess::maxOutputBytes);
    const RunCase cases[] = {
        {"text and exit 0", "printf 'hello\\nworld'", "hello\nworld"},
        {"silent exit 0", "exit 0", ""},
        {"standard error is not collected", "echo err >&2; echo out", "out\n"},
        {"standard input is empty", "cat", ""},
        {"text and exit 1", "printf partial; exit 1", std::nullopt},
        {"ended by a signal", "printf partial; kill -TERM $$", std::nullopt},
        {"invalid UTF-8", "printf 'ok \\377'", std::nullopt},
        {"output at the cap", "head -c " + cap + " /dev/zero",
         std::string(BoundedProcess::maxOutputBytes, '\0')},
        {"output over the cap",
         "head -c " + std::to_string(BoundedProcess::maxOutputBytes + 1) + " /dev/zero", std::nullopt},
        {"endless output", "yes", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runScript(c.script);
        ASSERT_EQ(result.has_value(), c.result.has_value());
        if (result) {
            EXPECT_TRUE(*result == *c.result) << result->substr(0, 200);
        }
    }
}

TEST(BoundedProcess, GivesNothingForAProgramThatCannotStart) {
    EXPECT_EQ(BoundedProcess::run("/nonexistent/quorlin-tool", {}, 5s), std::nullopt);
    EXPECT_EQ(BoundedProcess::run("/etc/hostname", {}, 5s), std::nullopt); // not executable
}

TEST(BoundedProcess, PassesArgumentsAsTheyAreWithTheHostsEnvironmentAndFolder) {
    ::setenv("QUORLIN_PROBE", "probe value", 1);
    auto result = BoundedProcess::run(
        "/bin/sh", {"-c", "printf '%s|%s|%s' \"$QUORLIN_PROBE\" \"$(pwd)\" \"$1\"", "sh", "a b; $(rm -rf /)"},
        5s);
    ::unsetenv("QUORLIN_PROBE");
    EXPECT_EQ(result, "probe value|" + std::filesystem::current_path().string() + "|a b; $(rm -rf /)");
}

TEST(BoundedProcess, KillsAProgramThatRunsPastTheLimit) {
    auto pidFile = std::filesystem::temp_directory_path() / ("quorlin-bounded-" + std::to_string(::getpid()));
    auto result = runScript("echo $$ > " + pidFile.string() + "; printf early; exec sleep 10", 300ms);
    EXPECT_EQ(result, std::nullopt);
    std::ifstream file(pidFile);
    pid_t pid = 0;
    file >> pid;
    std::filesystem::remove(pidFile);
    ASSERT_GT(pid, 0);
    // Killed and reaped: the id is free (or, at worst, names some unrelated newer process).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/cmdline");
    std::string commandLine;
    std::getline(stat, commandLine);
    EXPECT_EQ(commandLine.find("sleep"), std::string::npos);
}

// A process left behind that holds the output open delays the result by at most a second.
TEST(BoundedProcess, ReturnsTheTextSoFarWhenTheOutputDoesNotEnd) {
    auto began = std::chrono::steady_clock::now();
    auto result = runScript("sleep 20 & echo done");
    EXPECT_EQ(result, "done\n");
    // Far below the straggler's 20 s, so a loaded machine cannot blur the difference.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

// A raised stop ends a run long before its time limit and kills its program; a run asked for
// after the stop starts nothing.
TEST(BoundedProcess, AStopEndsARunAndKillsItsProgram) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("quorlin-stop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto pidFile = folder / "pid";
    BoundedProcess::StopSignal stop;
    std::optional<std::string> result = "not yet";
    std::thread runner([&] {
        result = BoundedProcess::run(
            "/bin/sh", {"-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 600"}, 60s, &stop);
    });
    pid_t pid = 0;
    for (int i = 0; i < 10'000 && pid == 0; ++i) {
        std::ifstream(pidFile) >> pid;
        if (pid == 0)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(pid, 0);
    const auto raised = std::chrono::steady_clock::now();
    stop.raise();
    runner.join();
    EXPECT_EQ(result, std::nullopt);
    // Without the stop the run would wait out its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 30s);
    // Killed and reaped by the run itself.
    EXPECT_NE(::kill(pid, 0), 0);

    std::filesystem::remove(pidFile);
    EXPECT_EQ(BoundedProcess::run("/bin/sh", {"-c", "echo started > '" + pidFile.string() + "'"}, 5s, &stop),
              std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quorlin
