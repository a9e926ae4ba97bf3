/*
 * Runs a shell in a pseudo-terminal that starts a background sleep, prints that sleep's pid and
 * its own, then execs into a sleep of its own. The tests then query the process table for that
 * session. Listing by session should yield exactly those two processes, each with session and
 * group equal to the leader. A signal goes through only when pid, session, group and start time
 * all match. Process info covers only the caller's own processes.
 */
#include "QuorlinCore/PTY/ProcessTable.hpp"

#include "QuorlinCore/PTY/PseudoTerminal.hpp"
#include "QuorlinCore/PTY/TerminalRecorder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
using testing::numberAfter;
using testing::startScript;
using testing::TerminalRecorder;

class ProcessTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder.attach(terminal);
        // exec keeps the shell's pid, so the session leader's pid is what "pid=" reports.
        startScript(terminal, recorder, "sleep 60 & echo bg=$!; echo pid=$$; echo ready; exec sleep 60");
        ASSERT_TRUE(recorder.waitForText("ready"));
        leader = numberAfter(recorder.text(), "pid=");
        background = numberAfter(recorder.text(), "bg=");
    }

    // Declared before the terminal, so it is destroyed after it and outlives the terminal's
    // callbacks.
    TerminalRecorder recorder;
    PseudoTerminal terminal;
    pid_t leader = 0;
    pid_t background = 0;
};

TEST_F(ProcessTableTest, ListsTheSessionsProcessesWithTheirIdentity) {
    auto listed = processTable::processes(leader);
    // The exec'd leader plus the background sleep.
    ASSERT_EQ(listed.size(), 2u);
    auto identity = processTable::leaderIdentity(leader);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(listed.contains(*identity));
    for (const auto& id : listed) {
        EXPECT_TRUE(id.pid == leader || id.pid == background);
        EXPECT_EQ(id.sessionID, leader);
        EXPECT_EQ(id.processGroup, leader);
        EXPECT_TRUE(processTable::isAlive(id, leader));
    }
    // The background sleep shares the session but does not lead it.
    EXPECT_FALSE(processTable::leaderIdentity(background));
    EXPECT_TRUE(processTable::processes(::getsid(0)).size() >= 1);
}

// A process id now held by a process with another start time is a reused id: never signalled.
TEST_F(ProcessTableTest, NeverSignalsAProcessThatReusedAnId) {
    auto info = processTable::processInfo(background);
    ASSERT_TRUE(info);
    PTYProcessIdentity stale{background, leader, leader, info->startTime + 1};
    EXPECT_FALSE(processTable::isAlive(stale, leader));
    // The start time is off by one, as when an id is reused.
    processTable::signal({stale}, std::nullopt, SIGKILL);
    PTYProcessIdentity otherSession{background, leader + 1, leader, info->startTime};
    processTable::signal({otherSession}, std::nullopt, SIGKILL);
    PTYProcessIdentity real{background, leader, leader, info->startTime};
    // The fourth argument is the process group the target must be in.
    processTable::signal({real}, std::nullopt, SIGKILL, leader + 1); // wrong required group
    // Leaves time for any wrongly sent kill to land before liveness is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(processTable::isAlive(real, leader));

    processTable::signal({real}, std::nullopt, SIGKILL, leader);
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         processTable::isAlive(real, leader) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processTable::isAlive(real, leader));
}

TEST(ProcessTable, DescribesOnlyTheHostUsersProcesses) {
    auto self = processTable::processInfo(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->sessionID, ::getsid(0));
    EXPECT_EQ(self->parentPid, ::getppid());
    // Zero and negative values name groups for kill, not single processes.
    EXPECT_FALSE(processTable::processInfo(0));
    EXPECT_FALSE(processTable::processInfo(-1));
    if (::geteuid() != 0) {
        EXPECT_FALSE(processTable::processInfo(1)); // init belongs to root
    }
}

} // namespace
} // namespace quorlin
