/*
 * Runs AgentSession against small shell scripts written into a fresh temporary folder for each
 * test. It checks the events the session sends through a SessionRecorder, namely started, output,
 * needsInput, finished and failed, along with the raw terminal output. The executable lookup is
 * replaced by a resolver that returns either a fixed path or nothing, so each test decides whether
 * the tool exists. The tests cover how exit codes map to events, stops that end the tool by
 * signal, sessions destroyed or restarted while the old run is still ending, and a terminal shell.
 * SessionEventSink is then driven directly to show how chunks become per-burst output events and
 * prompts.
 */
#include "QuorlinCore/Agent/AgentSession.hpp"
#include "Support/SessionRecorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace quorlin {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh mkdtemp folder that serves as the session's working folder and holds its
// scripts; it is removed with its contents afterwards.
class AgentSessionTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/agent-session-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Writes an executable shell script standing in for an agent's tool.
    std::string tool(const std::string& name, const std::string& body) {
        const auto path = folder_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    AgentSession::ExecutableResolver resolvesTo(std::optional<std::string> path) {
        // The resolver ignores the kind asked for and returns the same path each time.
        return [path](AgentKind) { return path; };
    }

    std::filesystem::path folder_;
};

TEST_F(AgentSessionTest, MissingToolThrowsAndSendsNothing) {
    // The resolver finds nothing, so start has to throw executableNotFound.
    AgentSession session(Uuid::random(), AgentKind::cursor, folder_, resolvesTo(std::nullopt));
    support::SessionRecorder recorder;
    try {
        session.start(recorder.events());
        FAIL() << "start did not throw";
    } catch (const AgentSessionError& e) {
        EXPECT_EQ(e, AgentSessionError::executableNotFound(AgentKind::cursor));
        // The message uses the kind's display name and the same folder list that
        // agentSearchFoldersText gives.
        EXPECT_EQ(e.userFacingMessage(),
                  "Cursor isn't installed on this computer, or the Quorlane Host app can't see it. Quorlane "
                  "looks on $PATH and in " +
                      agentSearchFoldersText() + ".");
        EXPECT_NE(e.userFacingMessage().find("~/.local/bin, /usr/local/bin, /home/linuxbrew/.linuxbrew/bin"),
                  std::string::npos);
    }
    // A failed lookup sends no event at all, not even started, and leaves the session not running.
    EXPECT_TRUE(recorder.snapshot().empty());
    EXPECT_FALSE(session.summary().isRunning);
}

TEST_F(AgentSessionTest, PromptBecomesNeedsInputAndAnsweredToolFinishes) {
    // The prompt is printed without a newline, so it is the last text of its chunk while read
    // waits.
    const auto path = tool("codex", "printf 'Continue? (y/n) '; read answer; echo \"got $answer\"; pwd");
    const auto id = Uuid::random();
    AgentSession session(id, AgentKind::codex, folder_, resolvesTo(path));
    support::SessionRecorder recorder;
    session.setOnRawOutput(recorder.raw());
    session.start(recorder.events());

    const auto prompt = recorder.waitFor(AgentEventKind::needsInput);
    ASSERT_TRUE(prompt);
    // The reported prompt has its trailing space trimmed.
    EXPECT_EQ(prompt->message, "Continue? (y/n)");
    EXPECT_EQ(prompt->sessionID, id);
    session.write(std::string_view("y\n"));

    ASSERT_TRUE(recorder.waitFor(AgentEventKind::finished));
    const auto events = recorder.snapshot();
    ASSERT_GE(events.size(), 3u);
    // started carries the display name; the following output event has no message, since the text
    // itself only reaches the raw callback.
    EXPECT_EQ(events[0], (AgentEvent{id, AgentEventKind::started, "Codex"}));
    EXPECT_EQ(events[1].kind, AgentEventKind::output);
    EXPECT_FALSE(events[1].message);
    EXPECT_NE(recorder.output().find("got y"), std::string::npos);
    // The tool starts in the session's folder.
    EXPECT_NE(recorder.output().find(folder_.filename().string()), std::string::npos);

    const auto summary = session.summary();
    // After the tool ends, the summary holds the session folder and isRunning is false.
    EXPECT_EQ(summary, (AgentSessionSummary{id, AgentKind::codex, folder_.string(), false}));
}

TEST_F(AgentSessionTest, ExitCodesAndStopMapToFinishedOrFailed) {
    {
        // A nonzero exit code gives failed, with the display name and the status in the message.
        AgentSession session(Uuid::random(), AgentKind::codex, folder_, resolvesTo(tool("codex", "exit 2")));
        support::SessionRecorder recorder;
        session.start(recorder.events());
        const auto failed = recorder.waitFor(AgentEventKind::failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->message, "Codex exited with status 2");
    }
    {
        // A stop ends the program by signal, yet the user asked for it: finished.
        AgentSession session(Uuid::random(), AgentKind::opencode, folder_,
                             resolvesTo(tool("opencode", "trap '' HUP TERM; while :; do sleep 1; done")));
        support::SessionRecorder recorder;
        session.start(recorder.events());
        ASSERT_TRUE(session.summary().isRunning);
        session.stopAndWait();
        ASSERT_TRUE(recorder.waitFor(AgentEventKind::finished));
        // A zero timeout only checks the events already recorded, so no failed was sent.
        EXPECT_FALSE(recorder.waitFor(AgentEventKind::failed, 0s));
    }
}

// The tool needs a moment to end after a stop, with a code that would otherwise be a failure.
constexpr const char* kSlowToStop =
    "trap 'sleep 1; exit 5' HUP TERM; echo ready; while :; do sleep 0.1; done";

TEST_F(AgentSessionTest, SessionDroppedRightAfterStopReportsFinishedOnce) {
    support::SessionRecorder recorder;
    {
        AgentSession session(Uuid::random(), AgentKind::codex, folder_,
                             resolvesTo(tool("codex", kSlowToStop)));
        session.setOnRawOutput(recorder.raw());
        session.start(recorder.events());
        // Waiting for "ready" makes sure the trap is installed before the stop is sent.
        ASSERT_TRUE(recorder.waitForOutput("ready"));
        // stop only asks the tool to end; the session is then destroyed while the trap is still
        // sleeping for its second.
        session.stop();
    }
    // The destruction did not wait for the tool, which is still ending.
    EXPECT_FALSE(recorder.waitFor(AgentEventKind::finished, 0s));
    // finished arrives once, later, even though the tool exits with 5, because the user had asked
    // for the stop.
    ASSERT_TRUE(recorder.waitFor(AgentEventKind::finished));
    EXPECT_EQ(support::lifecycle(recorder.snapshot()),
              (std::vector<AgentEventKind>{AgentEventKind::started, AgentEventKind::finished}));
}

TEST_F(AgentSessionTest, StartAfterStopWaitsForTheEndAndKeepsTheRunsApart) {
    AgentSession session(Uuid::random(), AgentKind::codex, folder_, resolvesTo(tool("codex", kSlowToStop)));
    support::SessionRecorder recorder;
    session.setOnRawOutput(recorder.raw());
    session.start(recorder.events());
    ASSERT_TRUE(recorder.waitForOutput("ready"));
    session.stop();
    // The second start waits for the first run to end, so run one's finished is already recorded
    // before run two's started.
    session.start(recorder.events());
    EXPECT_TRUE(session.summary().isRunning);
    EXPECT_EQ(support::lifecycle(recorder.snapshot()),
              (std::vector<AgentEventKind>{AgentEventKind::started, AgentEventKind::finished,
                                           AgentEventKind::started}));
    // The second run is stopped the same way and must also end as finished.
    session.stopAndWait();
    ASSERT_TRUE(recorder.waitFor(AgentEventKind::finished));
    EXPECT_EQ(support::lifecycle(recorder.snapshot()),
              (std::vector<AgentEventKind>{AgentEventKind::started, AgentEventKind::finished,
                                           AgentEventKind::started, AgentEventKind::finished}));
}

// A start that cannot wait for a stop (here on the terminal's read thread, which ends the
// program) fails before sending or changing anything.
TEST_F(AgentSessionTest, StartThatCannotWaitForAStopFailsBeforeSendingAnything) {
    AgentSession session(Uuid::random(), AgentKind::codex, folder_, resolvesTo(tool("codex", kSlowToStop)));
    support::SessionRecorder recorder;
    // The mutex guards restarted and failure, which are written on the callback's thread and read
    // by the test thread.
    std::mutex mutex;
    std::optional<PseudoTerminalError> failure;
    bool restarted = false;
    auto record = recorder.raw();
    session.setOnRawOutput([&](const Bytes& chunk) {
        record(chunk);
        std::lock_guard lock(mutex);
        // restarted makes the stop and restart happen only once, on the first chunk that contains
        // "ready".
        if (restarted || asText(chunk).find("ready") == std::string_view::npos)
            return;
        restarted = true;
        session.stop();
        try {
            session.start(recorder.events());
        } catch (const PseudoTerminalError& error) {
            failure = error;
        }
    });
    session.start(recorder.events());
    ASSERT_TRUE(recorder.waitFor(AgentEventKind::finished));
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(failure);
        // The restart from the read thread is refused as alreadyRunning instead of waiting.
        EXPECT_EQ(failure->which(), PseudoTerminalError::Case::alreadyRunning);
    }
    // The tool's end after the stop is still `finished`: the failed start changed nothing.
    EXPECT_EQ(support::lifecycle(recorder.snapshot()),
              (std::vector<AgentEventKind>{AgentEventKind::started, AgentEventKind::finished}));
}

TEST_F(AgentSessionTest, SpawnFailureAfterTheLookupHasSentStarted) {
    // The resolver names a file that was never written, so the lookup succeeds and started is sent
    // before spawning throws.
    AgentSession session(Uuid::random(), AgentKind::claude, folder_, resolvesTo((folder_ / "gone").string()));
    support::SessionRecorder recorder;
    EXPECT_THROW(session.start(recorder.events()), PseudoTerminalError);
    const auto events = recorder.snapshot();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, AgentEventKind::started);
    EXPECT_EQ(events[0].message, "Claude Code");
}

TEST_F(AgentSessionTest, ShellReportsTerminalAndItsFailureNamesTheTerminal) {
    ::setenv("SHELL", "/bin/sh", 1);
    AgentSession session(Uuid::random(), AgentKind::claude, folder_, resolvesTo(std::nullopt));
    support::SessionRecorder recorder;
    session.setOnRawOutput(recorder.raw());
    session.startTerminal(recorder.events());
    session.write(std::string_view("echo shell-says-hi; exit 3\n"));
    const auto failed = recorder.waitFor(AgentEventKind::failed);
    ASSERT_TRUE(failed);
    // The shell's nonzero exit is a failure, and its messages say "Terminal" instead of the
    // agent's display name.
    EXPECT_EQ(failed->message, "Terminal exited with status 3");
    EXPECT_EQ(recorder.snapshot().front().message, "Terminal");
    EXPECT_NE(recorder.output().find("shell-says-hi"), std::string::npos);
}

TEST(SessionEventSink, ChunksAreJudgedAloneForPrompts) {
    const auto id = Uuid::random();
    SessionEventSink sink(id);
    std::vector<AgentEvent> events;
    std::string raw;
    sink.setOnEvent([&](const AgentEvent& e) { events.push_back(e); });
    sink.setOnRawOutput([&](const Bytes& chunk) { raw.append(asText(chunk)); });

    struct Case {
        std::string chunk;
        bool needsInput;
    };
    // Only a chunk that ends in a prompt without a newline counts; a prompt followed by a newline
    // does not.
    const Case cases[] = {
        {"Continue? (y/n) ", true},
        {"Continue? (y/n)\n", false},
        // Ends inside a two-byte character: not text on its own, so no prompt detection.
        {"caf\xC3\xA9 ok? Continue? (y/n) \xC3", false},
        {"Continue? (y/n) ", true}, // the same prompt again is reported again
    };
    std::string expectedRaw;
    for (const auto& c : cases) {
        expectedRaw += c.chunk;
        events.clear();
        // Each chunk a burst of its own, which opens with an output event.
        sink.handleOutput(toBytes(c.chunk));
        sink.handleBurstEnd();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0], (AgentEvent{id, AgentEventKind::output, std::nullopt}));
        // needsInput, when sent, is the second event, right after the burst's output event.
        EXPECT_EQ(events.size() == 2 && events[1].kind == AgentEventKind::needsInput, c.needsInput)
            << c.chunk;
    }
    // The raw callback receives every chunk unchanged, including the one cut inside a character.
    EXPECT_EQ(raw, expectedRaw);
}

// A flood is one output event per burst, not one per chunk; the prompt at the end of any chunk
// is still reported.
TEST(SessionEventSink, OneOutputEventPerBurst) {
    const auto id = Uuid::random();
    SessionEventSink sink(id);
    std::vector<AgentEventKind> events;
    std::size_t chunks = 0;
    sink.setOnEvent([&](const AgentEvent& e) { events.push_back(e.kind); });
    sink.setOnRawOutput([&](const Bytes&) { ++chunks; });

    for (int i = 0; i < 5; ++i)
        sink.handleOutput(toBytes(std::string(32768, 'x')));
    sink.handleOutput(toBytes("Continue? (y/n) "));
    sink.handleBurstEnd();
    sink.handleOutput(toBytes("y\n"));
    sink.handleBurstEnd();
    // An end with nothing delivered since opens nothing.
    sink.handleBurstEnd();
    // Seven chunks in all: six in the first burst and the answer in the second. The events are
    // output and needsInput for the first burst and output for the second.
    EXPECT_EQ(chunks, 7u);
    EXPECT_EQ(events, (std::vector<AgentEventKind>{AgentEventKind::output, AgentEventKind::needsInput,
                                                   AgentEventKind::output}));
}

} // namespace
} // namespace quorlin
