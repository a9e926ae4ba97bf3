// The short road of a terminal's bytes: input written into the terminal on the transport's read
// task and output handed from the terminal's reader to the device's streams, without the main
// executor, and the order of messages that road must keep.

#include "ScriptedAgentEngine.hpp"

#include <fstream>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// An engine whose agent tool is a script the test writes.
class TerminalPath : public ScriptedAgentEngine {
protected:
    // Lets the host's reader and read task work while its main executor does not run: what they
    // do on their own happens meanwhile.
    void holdMainExecutor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }
};

// Output that the program writes at once is read while the main executor has not yet sent the
// session's start: it waits for it, and the device sees the list, the start, then the output.
TEST_F(TerminalPath, TheListAndTheStartGoOutBeforeTheFirstFrame) {
    writeTool("echo early-output; exec cat");
    pairDevice();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        recorder->clear();
        const auto id = Uuid::random();
        controller->createAgent(AgentKind::codex, id, home.path(), std::nullopt);
        holdMainExecutor(300ms);
        ASSERT_TRUE(waitForOutput(id, "early-output"));
        const auto sequence = sequenceOf(id);
        ASSERT_GE(sequence.size(), 3u);
        EXPECT_EQ(std::vector(sequence.begin(), sequence.begin() + 3),
                  (std::vector<std::string>{"list", "started", "frame"}));
        // Then the straight road is open: input in, echo out.
        sendInput(id, "typed-" + std::to_string(run) + "\n");
        EXPECT_TRUE(waitForOutput(id, "typed-" + std::to_string(run)));
    }
}

// A program that floods its terminal is closed: nothing of it reaches the device after its
// close, while its end is still reported.
TEST_F(TerminalPath, NothingOfAClosedSessionFollowsItsClose) {
    writeTool("exec yes flood-line");
    pairDevice();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        recorder->clear();
        const auto id = Uuid::random();
        createAgent(id);
        ASSERT_TRUE(waitForOutput(id, "flood-line\r\nflood-line"));
        controller->closeSession(id);
        ASSERT_TRUE(runUntil([&] {
            const auto sequence = sequenceOf(id);
            return std::find(sequence.begin(), sequence.end(), "finished") != sequence.end();
        }));
        pump(100ms);
        const auto sequence = sequenceOf(id);
        const auto close = std::find(sequence.begin(), sequence.end(), "close");
        ASSERT_NE(close, sequence.end());
        EXPECT_EQ(std::count(close, sequence.end(), "frame"), 0);
    }
}

// Everything a program writes before it ends reaches the device before its end is reported.
TEST_F(TerminalPath, EveryByteGoesOutBeforeTheEnd) {
    std::string expected;
    for (int i = 0; expected.size() < 20000; ++i)
        expected += "block-" + std::to_string(i) + ";";
    expected.resize(20000);
    const auto file = home.path() / "tail.txt";
    std::ofstream(file) << expected;
    writeTool("stty raw; exec cat " + file.string());
    pairDevice();
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        recorder->clear();
        const auto id = Uuid::random();
        createAgent(id);
        ASSERT_TRUE(runUntil([&] {
            const auto sequence = sequenceOf(id);
            return std::find(sequence.begin(), sequence.end(), "finished") != sequence.end();
        }));
        std::string before;
        for (const auto& entry : recorder->received()) {
            if (const auto* event = entry.message.get<AgentEvent>();
                event && event->sessionID == id && event->kind == AgentEventKind::finished)
                break;
            if (const auto* frame = entry.message.get<TerminalFrame>(); frame && frame->sessionID == id)
                before.append(asText(frame->data));
        }
        EXPECT_EQ(before, expected);
    }
}

// A keystroke that arrives while a create of its session still waits on the main executor must
// not overtake it: it goes to the new program, not to the ended one the create replaces.
TEST_F(TerminalPath, InputBehindAQueuedCreateWaitsForIt) {
    const auto marker = home.path() / "first-ran";
    writeTool("if [ ! -e " + marker.string() + " ]; then touch " + marker.string() +
              "; exit 0; fi\nstty -echo; read line; echo got-\"$line\"");
    pairDevice();
    const auto id = Uuid::random();
    createAgent(id);
    ASSERT_TRUE(runUntil([&] {
        const auto sequence = sequenceOf(id);
        return std::find(sequence.begin(), sequence.end(), "finished") != sequence.end();
    }));
    // The ended session is still listed under its id; the create replaces it.
    createAgent(id);
    sendInput(id, "second\n");
    holdMainExecutor(300ms);
    EXPECT_TRUE(waitForOutput(id, "got-second"));
}

// Input of a live session goes in from the read task alone: the program answers while the
// main executor does not run, and the answer goes out the same way, with the burst's one output
// event behind it.
TEST_F(TerminalPath, AKeystrokeAndItsEchoNeedNoMainExecutor) {
    writeTool("stty raw -echo; echo ready; exec cat");
    pairDevice();
    const auto id = Uuid::random();
    createAgent(id);
    ASSERT_TRUE(waitForOutput(id, "ready"));
    // Settled: the start has gone out and nothing of this session waits.
    pump(100ms);
    const auto outputEvents = [&] {
        const auto sequence = sequenceOf(id);
        return std::count(sequence.begin(), sequence.end(), "output");
    };
    const auto eventsBefore = outputEvents();
    sendInput(id, "k");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((outputOf(id).find("ready\nk") == std::string::npos || outputEvents() == eventsBefore) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_NE(outputOf(id).find("ready\nk"), std::string::npos);
    EXPECT_EQ(outputEvents(), eventsBefore + 1);
    const auto sequence = sequenceOf(id);
    ASSERT_FALSE(sequence.empty());
    EXPECT_EQ(sequence.back(), "output");
}

} // namespace
