// The demo on virtual time: the exact bytes of both canned streams and when each line comes, the
// agent's events, and every request answered locally with nothing sent.

#include "ClientFixture.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// The canned streams byte for byte, spelt apart from the program's own tables: \x1b is the
// escape character and the UTF-8 of ➜ (e2 9e 9c), · (c2 b7), ✔ (e2 9c 94), ✓ (e2 9c 93),
// ● (e2 97 8f) and — (e2 80 94) is written out.
#define PROMPT "\x1b[1;32m\xe2\x9e\x9c  saltmere\x1b[0m "
const std::vector<std::string> terminalGolden{
    "\x1b[38;5;180mQuorlane Host \xc2\xb7 demo session\x1b[0m\r\n",
    PROMPT "git status\r\n",
    "On branch main\r\n",
    "Your branch is ahead of 'origin/main' by 1 commit.\r\n",
    "Changes not staged for commit:\r\n",
    "  \x1b[31mmodified:   Sources/Saltmere/KelpoCache.cpp\x1b[0m\r\n",
    "Untracked files:\r\n",
    "  \x1b[31mSources/Saltmere/ForecastStore.cpp\x1b[0m\r\n",
    PROMPT "cmake --build build\r\n",
    "Building for debugging...\r\n",
    "[42/42] Linking Saltmere\r\n",
    "Build complete! (3.84s)\r\n",
    PROMPT "ctest --test-dir build\r\n",
    "  \x1b[32m\xe2\x9c\x94\x1b[0m KelpoCacheTests (6 tests)\r\n",
    "  \x1b[32m\xe2\x9c\x94\x1b[0m ForecastStoreTests (9 tests)\r\n",
    "  \x1b[32m\xe2\x9c\x94\x1b[0m StationLookupTests (9 tests)\r\n",
    "Test run with 24 tests passed after 0.41s\r\n",
    PROMPT "git log --oneline -3\r\n",
    "\x1b[33ma1b2c3d\x1b[0m Cache kelpo tables between launches\r\n",
    "\x1b[33m9e8f7a6\x1b[0m Add hourly forecast view\r\n",
    "\x1b[33m5d4c3b2\x1b[0m Handle offline station lookups\r\n",
    PROMPT,
};
const std::vector<std::string> agentGolden{
    "\x1b[38;5;180m\xe2\x97\x8f Coding agent \xc2\xb7 demo\x1b[0m  ~/code/saltmere\r\n",
    "  Task: keep kelpo tables between launches\r\n",
    "  Read 42 files \xc2\xb7 3,410 lines\r\n",
    "  \x1b[32m\xe2\x9c\x93\x1b[0m Added KelpoCache.cpp\r\n",
    "  \x1b[32m\xe2\x9c\x93\x1b[0m Updated ForecastStore.cpp\r\n",
    "  \x1b[32m\xe2\x9c\x93\x1b[0m ctest --test-dir build \xc2\xb7 24 passed\r\n",
    "\x1b[38;5;208m\xe2\x97\x8f\x1b[0m Wants to run: rm -r .build/kelpo-cache\r\n",
    "  Clears tables cached by the old format.\r\n",
    "  Allow this command? \x1b[2m(y / n)\x1b[0m ",
};
const std::string hintGolden =
    "\x1b[2m(demo \xe2\x80\x94 connect a computer running Quorlane Host\r\nto run real "
    "commands)\x1b[0m\r\n" PROMPT;
#undef PROMPT

std::string joined(const std::vector<std::string>& lines, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i)
        text += lines[i];
    return text;
}

class Demo : public ClientFixture {
protected:
    // Plays every line stream out, so that none keeps the controller: the controller ends once the
    // last of them lets go of it.
    void TearDown() override {
        const std::weak_ptr<ClientController> weak = controller;
        controller.reset();
        EXPECT_TRUE(playUntil([&] { return weak.expired(); }));
        ClientFixture::TearDown();
    }

    std::string output(const Uuid& id) const {
        const auto found = controller->terminalOutput().find(id);
        return found == controller->terminalOutput().end() ? std::string()
                                                           : std::string(asText(found->second.data()));
    }

    // Moves virtual time on in small steps until `done`, for at most ten virtual minutes: the demo
    // is played by the virtual clock, so how long a loaded machine takes for each step changes
    // nothing.
    bool playUntil(const std::function<bool()>& done) {
        for (auto played = 0ms; played < 10min; played += 20ms) {
            clock.advance(20ms);
            std::this_thread::sleep_for(1ms);
            main->runAll();
            if (done())
                return true;
        }
        return false;
    }

    bool askedFor(const Uuid& agent) const {
        return std::find(events.begin(), events.end(),
                         AgentEvent{agent, AgentEventKind::needsInput, "Allow rm -r .build/kelpo-cache?"}) !=
               events.end();
    }
};

} // namespace

TEST_F(Demo, StartsConnectedWithTwoSessionsAndLeavesTheRestAsItWas) {
    controller->startDemo();
    EXPECT_TRUE(controller->isDemo());
    EXPECT_EQ(controller->connectionState(), TransportState::connected());
    const auto& snapshot = controller->transportDiagnostic();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::encryptedSessionReady);
    EXPECT_EQ(snapshot.configuredRelayPosture, ConfiguredRelayPosture::directOnly);
    EXPECT_EQ(snapshot.sanitizedDetail,
              "Simulated demo session \xe2\x80\x94 no network connection is active.");
    EXPECT_EQ(snapshot.attemptStartedAt, clock.now());
    EXPECT_FALSE(snapshot.failureCode || snapshot.lastSuccessfulConnectionTime ||
                 snapshot.retryBackoffSeconds);
    const auto sessions = controller->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0],
              (SessionSummary{sessions[0].id, "Terminal", SessionKind::terminal, "~/code/saltmere", true}));
    EXPECT_EQ(sessions[1],
              (SessionSummary{sessions[1].id, "Coding agent", SessionKind::agent, "~/code/saltmere", true}));
    EXPECT_NE(sessions[0].id, sessions[1].id);
    // The agent's start is told before startDemo returns.
    EXPECT_EQ(events, (std::vector<AgentEvent>{{sessions[1].id, AgentEventKind::started, "Coding agent"}}));
    EXPECT_EQ(controller->agentLaunchChoices(),
              (std::vector<AgentLaunchChoice>{{std::nullopt, "Coding agent"}}));

    changes = 0;
    controller->startDemo();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(controller->sessions(), sessions);
    EXPECT_TRUE(relaysAsked().empty());
}

TEST_F(Demo, BothIntroductionsPlayLineByLineOnTheirOwnBeatAndTheAgentThenAsks) {
    controller->startDemo();
    const auto terminal = controller->sessions()[0].id;
    const auto agent = controller->sessions()[1].id;
    bool asked = false;
    std::size_t agentLinesWhenAsked = 0;
    controller->setOnAgentEvent([&](const AgentEvent& event) {
        if (event == AgentEvent{agent, AgentEventKind::needsInput, "Allow rm -r .build/kelpo-cache?"}) {
            asked = true;
            agentLinesWhenAsked = output(agent).size();
        }
    });

    // Every 20 ms of virtual time the two buffers hold exactly the lines due by then: the
    // terminal's every 180 ms from 0, the agent's every 320 ms from 0.
    for (int ms = 0; ms <= 4000; ms += 20) {
        const std::size_t terminalLines = std::min<std::size_t>(22, ms / 180 + 1);
        const std::size_t agentLines = std::min<std::size_t>(9, ms / 320 + 1);
        // Streams still waiting: the terminal's last wait ends at 3.96 s, the agent's at 2.88 s.
        const std::size_t waiting = (ms < 3960 ? 1 : 0) + (ms < 2880 ? 1 : 0);
        // The question comes with the end of the agent's last wait, at 2.88 s.
        ASSERT_TRUE(runUntil([&] {
            return output(terminal) == joined(terminalGolden, terminalLines) &&
                   output(agent) == joined(agentGolden, agentLines) && clock.pendingSleeps() == waiting &&
                   asked == (ms >= 2880);
        })) << "at "
            << ms << " ms";
        clock.advance(20ms);
    }
    EXPECT_EQ(agentLinesWhenAsked, joined(agentGolden, 9).size());

    const auto waits = clock.requestedSleeps();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 180ms), 22);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 320ms), 9);
    EXPECT_EQ(waits.size(), 31u);
}

TEST_F(Demo, RequestsAreAnsweredHereAndNothingIsSent) {
    auto end = pairAndApprove();
    controller->startDemo();
    const auto framesBefore = sent(end).size();
    const auto terminal = controller->sessions()[0].id;

    // Typing echoes; a line break adds the hint, which ends in the prompt.
    ASSERT_TRUE(playUntil([&] {
        return output(terminal) == joined(terminalGolden, 22) && askedFor(controller->sessions()[1].id);
    }));
    const auto intro = output(terminal);
    controller->sendInput(terminal, "ls");
    EXPECT_EQ(output(terminal), intro + "ls");
    controller->sendInput(terminal, "\r");
    EXPECT_EQ(output(terminal), intro + "ls\r" + hintGolden);

    // Queries.
    const std::vector<FileEntry> entries{{"Sources", true, 0},       {"Tests", true, 0},
                                         {"scripts", true, 0},       {"CMakeLists.txt", false, 1355},
                                         {"AGENTS.md", false, 1288}, {"README.md", false, 4127},
                                         {"VERSION", false, 5}};
    controller->requestFileList("");
    EXPECT_EQ(controller->fileList(), (FileList{"~/code/saltmere", entries}));
    controller->requestFileList("~/code/saltmere/Sources");
    EXPECT_EQ(controller->fileList(), (FileList{"~/code/saltmere/Sources", entries}));
    controller->requestFileRead("");
    EXPECT_EQ(
        controller->fileContents(),
        (FileFrame{
            "", false,
            toBytes("// Quorlane \xe2\x80\x94 demo file preview\n// Connect a computer running Quorlane Host "
                    "to browse real files.\n")}));
    controller->requestGitStatus("");
    EXPECT_EQ(
        controller->gitStatus(),
        (GitStatus{"~/code/saltmere",
                   "main",
                   1,
                   0,
                   {{" M", "Sources/Saltmere/KelpoCache.cpp"}, {"??", "Sources/Saltmere/ForecastStore.cpp"}},
                   {{"a1b2c3d", "Cache kelpo tables between launches", "Quillon", "2 hours ago"},
                    {"9e8f7a6", "Add hourly forecast view", "Quillon", "1 day ago"},
                    {"5d4c3b2", "Handle offline station lookups", "Quillon", "3 days ago"}}}));
    controller->requestGitStatus("/elsewhere");
    EXPECT_EQ(controller->gitStatus()->path, "/elsewhere");
    controller->requestSystemStats();
    EXPECT_EQ(
        controller->systemStats(),
        (SystemStats{1.42, 1.18, 1.05, 187200, 11.3, 4.1, 36.0, {22, 5000, 631, 8000, 51820}, true, true}));
    EXPECT_FALSE(controller->pendingFileList() || controller->pendingFileRead() ||
                 controller->pendingGitStatus());

    // Resizing and service input do nothing; closing only forgets.
    changes = 0;
    controller->sendTerminalSize(terminal, 80, 24);
    controller->sendServiceInput(terminal, "hi");
    EXPECT_EQ(changes, 0);
    controller->closeSession(terminal);
    EXPECT_EQ(controller->sessions().size(), 1u);
    EXPECT_FALSE(controller->terminalOutput().contains(terminal));

    // A new session of any kind but a terminal is the coding agent, with its introduction.
    events.clear();
    EXPECT_FALSE(
        controller->requestSession(SessionKind::service, AgentKind::codex, Uuid::random()).has_value());
    EXPECT_FALSE(controller->requestSession(SessionKind::terminal, std::nullopt, std::nullopt).has_value());
    const auto sessions = controller->sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[1], (SessionSummary{sessions[1].id, "Coding agent", SessionKind::service,
                                           "~/code/saltmere", true}));
    EXPECT_EQ(sessions[2],
              (SessionSummary{sessions[2].id, "Terminal", SessionKind::terminal, "~/code/saltmere", true}));
    EXPECT_EQ(events, (std::vector<AgentEvent>{{sessions[1].id, AgentEventKind::started, "Coding agent"}}));
    EXPECT_TRUE(playUntil([&] {
        return output(sessions[1].id) == joined(agentGolden, 9) &&
               output(sessions[2].id) == joined(terminalGolden, 22) && askedFor(sessions[1].id);
    }));

    // The host's messages still count, while nothing goes to it.
    deliver(end, {QuorlinMessage::sessionList({})});
    EXPECT_TRUE(controller->sessions().empty());
    pump(50ms);
    EXPECT_EQ(sent(end).size(), framesBefore);
    EXPECT_EQ(controller->connectionState(), TransportState::connected());
    controller->disconnect();
    EXPECT_TRUE(controller->isDemo());
}
