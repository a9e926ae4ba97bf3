// The host engine end to end over loopback endpoints: a paired device creates, drives and closes
// sessions and receives the host's messages in the order the engine promises.

#include "EngineFixture.hpp"

#include "QuorlinCore/Agent/AgentSessionError.hpp"

#include <fstream>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// The kind names of what the device received, in order, keeping only those of `kinds`.
std::vector<std::string_view> kindsOf(const std::vector<DeviceRecorder::Entry>& received,
                                      std::initializer_list<QuorlinMessage::Kind> kinds) {
    // Keeps the received order and drops every kind not in kinds, so order checks ignore unrelated
    // messages.
    std::vector<std::string_view> names;
    for (const auto& entry : received) {
        if (std::find(kinds.begin(), kinds.end(), entry.message.kind()) != kinds.end())
            names.push_back(QuorlinMessage::name(entry.message.kind()));
    }
    return names;
}

using Kind = QuorlinMessage::Kind;

} // namespace

// The main road of a terminal: create, input, resize, Ctrl-C and close, with the messages of
// each step in the order the engine promises.
class TerminalRoad : public EngineFixture {
protected:
    void exercise();
};

// The shared body, so the loopback and the live transport fixtures run exactly the same steps.
void TerminalRoad::exercise() {
    const auto id = Uuid::random();
    // An empty working directory text resolves to home, which the list entry's workingDirectory
    // confirms.
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return count<TerminalFrame>() > 0; }));
    // The list with the new session, then its start, then its output.
    const auto opening =
        kindsOf(recorder->received(), {Kind::sessionList, Kind::agentEvent, Kind::terminalFrame});
    ASSERT_GE(opening.size(), 3u);
    EXPECT_EQ(opening[0], "sessionList");
    EXPECT_EQ(opening[1], "agentEvent");
    EXPECT_EQ(opening[2], "terminalFrame");
    const auto received = recorder->received();
    const auto* list = received[0].message.get<SessionListMessage>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->sessions.size(), 1u);
    EXPECT_EQ(list->sessions[0].title, "Terminal");
    EXPECT_EQ(list->sessions[0].kind, SessionKind::terminal);
    EXPECT_TRUE(list->sessions[0].isRunning);
    EXPECT_EQ(list->sessions[0].workingDirectory, home.path().string());

    // The arithmetic makes the match come only from the shell's output: the echoed input shows
    // "hello-$((40+2))", never "hello-42".
    sendInput(id, "echo hello-$((40+2))\n");
    EXPECT_TRUE(waitForOutput(id, "hello-42"));

    device->send(QuorlinMessage::terminalResize({id, 101, 37}));
    sendInput(id, "stty size\n");
    // stty size prints rows then columns, so the 101-column, 37-row resize reads back as "37 101".
    EXPECT_TRUE(waitForOutput(id, "37 101"));

    // The job says when it runs in the foreground, and only then is it interrupted: a Control-C
    // that reached the shell before the job started would leave the sleep to run its 30 s.
    sendInput(id, "sh -c 'echo sleeping-$((2+3)); exec sleep 30'\n");
    EXPECT_TRUE(waitForOutput(id, "sleeping-5"));
    // Byte 0x03 is Control-C, sent once "sleeping-5" shows the job is in the foreground.
    sendInput(id, "\x03");
    sendInput(id, "echo after-$((6*7))\n");
    EXPECT_TRUE(waitForOutput(id, "after-42"));

    // Clearing first means only the messages of the close are counted; the close is done once the
    // second session list arrives.
    recorder->clear();
    notifications.clear();
    device->send(QuorlinMessage::sessionClose({id}));
    ASSERT_TRUE(runUntil([&] { return count<SessionListMessage>() == 2; }));
    // Output the shell prints as it hangs up may come too; the rest keeps this order.
    std::vector<std::string> sequence;
    for (const auto& entry : recorder->received()) {
        if (const auto* event = entry.message.get<AgentEvent>();
            event && event->kind != AgentEventKind::output) {
            sequence.push_back("agentEvent " + std::string(rawValue(event->kind)));
        } else if (const auto* sessions = entry.message.get<SessionListMessage>()) {
            sequence.push_back("sessionList of " + std::to_string(sessions->sessions.size()));
        } else if (entry.message.get<SessionCloseMessage>()) {
            sequence.push_back("sessionClose");
        }
    }
    // First the list without the session, then the close, then the finished event, then the list
    // once more.
    EXPECT_EQ(sequence, (std::vector<std::string>{"sessionList of 0", "sessionClose", "agentEvent finished",
                                                  "sessionList of 0"}));
    ASSERT_FALSE(notifications.empty());
    EXPECT_EQ(notifications.back().title, "Session finished");
    EXPECT_EQ(notifications.back().body, "Done");
    EXPECT_TRUE(controller->sessions().empty());
}

TEST_F(TerminalRoad, OverLoopbackEndpoints) {
    pairDevice();
    exercise();
}

// The same road over the live QUIC transport on 127.0.0.1.
class LiveTerminalRoad : public TerminalRoad {
protected:
    // Switches the fixture to the live transport before any pairing.
    LiveTerminalRoad() { useLiveTransport(0x51, 0x52); }
};

TEST_F(LiveTerminalRoad, OverQuicOnLoopback) {
    pairDevice();
    exercise();
}

TEST_F(EngineFixture, AnAgentStartsFromItsToolAndAMissingToolIsAnsweredWithTheNotInstalledText) {
    // A stand-in for the tool, found on PATH as the real one would be.
    const auto tools = home.path() / "tools";
    std::filesystem::create_directory(tools);
    const auto tool = tools / "codex";
    {
        std::ofstream script(tool);
        // The script prints its working directory, then echoes one line it reads and exits.
        script << "#!/bin/sh\necho agent-ready in \"$(pwd)\"\nread line\necho got \"$line\"\n";
    }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    // PATH is saved here, and RestorePath's destructor puts it back when the test ends, even if an
    // ASSERT returns early.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tools.string() + ":" + oldPath).c_str(), 1);
    struct RestorePath {
        std::string value;
        ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
    } restorePath{oldPath};
    std::filesystem::create_directory(home.path() / "project");
    pairDevice();

    const auto id = Uuid::random();
    device->send(
        QuorlinMessage::sessionCreate({id, SessionKind::agent, AgentKind::codex, "project", std::nullopt}));
    // The "project" working directory resolves against home.
    EXPECT_TRUE(waitForOutput(id, "agent-ready in " + (home.path() / "project").string()));
    ASSERT_FALSE(controller->sessions().empty());
    EXPECT_EQ(controller->sessions()[0].title, "Codex");
    EXPECT_EQ(controller->sessions()[0].kind, SessionKind::agent);
    sendInput(id, "yes\n");
    EXPECT_TRUE(waitForOutput(id, "got yes"));
    // After answering its one line the script exits; the session stays listed but no longer runs.
    EXPECT_TRUE(
        runUntil([&] { return !controller->sessions().empty() && !controller->sessions()[0].isRunning; }));

    recorder->clear();
    const auto missing = Uuid::random();
    device->send(
        QuorlinMessage::sessionCreate({missing, SessionKind::agent, AgentKind::cursor, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return count<RequestFailure>() == 1; }));
    const auto received = recorder->received();
    const auto kinds = kindsOf(received, {Kind::sessionList, Kind::requestFailure});
    ASSERT_GE(kinds.size(), 2u);
    // Only the last two list or failure messages are checked: the list comes before the failure.
    EXPECT_EQ(std::vector(kinds.end() - 2, kinds.end()),
              (std::vector<std::string_view>{"sessionList", "requestFailure"}));
    const auto failure = last<RequestFailure>();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->request, RequestFailure::Request::sessionCreate);
    EXPECT_EQ(failure->sessionID, missing);
    EXPECT_EQ(failure->message, AgentSessionError::executableNotFound(AgentKind::cursor).userFacingMessage());
}

TEST_F(EngineFixture, ACreateWithTheIdOfARunningSessionIsRefusedAndLeavesItRunning) {
    pairDevice();
    const auto id = Uuid::random();
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return count<TerminalFrame>() > 0; }));
    recorder->clear();

    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return count<RequestFailure>() == 1; }));
    // A second create with a live session's id is refused, and the first program keeps running.
    EXPECT_EQ(last<RequestFailure>()->message, "That session is already running.");
    ASSERT_EQ(controller->sessions().size(), 1u);
    EXPECT_TRUE(controller->sessions()[0].isRunning);
    // The first program still answers.
    sendInput(id, "echo still-$((1+1))\n");
    EXPECT_TRUE(waitForOutput(id, "still-2"));

    // Once it has ended, the id may be used again.
    sendInput(id, "exit\n");
    // The session stays listed after its program ends, which is what frees its id for a new
    // create.
    ASSERT_TRUE(runUntil([&] { return !controller->sessions()[0].isRunning; }));
    recorder->clear();
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] {
        const auto now = recorder->received();
        return std::any_of(now.begin(), now.end(), [](const DeviceRecorder::Entry& e) {
            const auto* event = e.message.get<AgentEvent>();
            return event && event->kind == AgentEventKind::started;
        });
    }));
    EXPECT_EQ(count<RequestFailure>(), 0u);
    ASSERT_EQ(controller->sessions().size(), 1u);
    EXPECT_TRUE(controller->sessions()[0].isRunning);
}

TEST_F(EngineFixture, ClosingOrEndingSessionsNeverWaitsForTheirPrograms) {
    pairDevice();
    // Shells that ignore hang-up and terminate: their stop has to wait out the grace period.
    std::vector<Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(Uuid::random());
        device->send(QuorlinMessage::sessionCreate(
            {ids.back(), SessionKind::terminal, std::nullopt, "", std::nullopt}));
    }
    ASSERT_TRUE(runUntil([&] { return controller->sessions().size() == 3; }));
    for (const auto& id : ids)
        sendInput(id, "trap '' HUP TERM; echo trapped-$((1+2))\n");
    for (const auto& id : ids)
        ASSERT_TRUE(waitForOutput(id, "trapped-3"));

    const auto before = std::chrono::steady_clock::now();
    controller->closeSession(ids[0]);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    const auto beforeAll = std::chrono::steady_clock::now();
    controller->resetPairing();
    EXPECT_LT(std::chrono::steady_clock::now() - beforeAll, 2s);
    EXPECT_TRUE(controller->sessions().empty());
    // Every stopped session still reports its end, each with a notification.
    const auto finished = [&] {
        return std::count_if(notifications.begin(), notifications.end(), [](const NotificationDescriptor& n) {
            return n.kind == NotificationKind::agentFinished;
        });
    };
    // The ends are still reported afterwards, one notification per session, within 30 seconds.
    EXPECT_TRUE(runUntil([&] { return finished() == 3; }, 30s));
}

TEST_F(EngineFixture, QuittingStopsEverythingWithoutWaitingForStubbornPrograms) {
    pairDevice();
    const auto id = Uuid::random();
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return controller->sessions().size() == 1; }));
    sendInput(id, "trap '' HUP TERM; echo trapped-$((1+2))\n");
    ASSERT_TRUE(waitForOutput(id, "trapped-3"));

    const auto before = std::chrono::steady_clock::now();
    controller->stop();
    controller.reset();
    // Stopping and destroying the controller must return within 2 seconds even though the shell
    // ignores HUP and TERM.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(EngineFixture, UnauthenticatedRequestsChangeNothingAndAPlainPingIsAnsweredOnProvenStreams) {
    pairDevice();
    // Plain messages (a stranger's, or the device's own under an old key) reach the dispatch as
    // unauthenticated.
    const auto id = Uuid::random();
    const std::vector<QuorlinMessage> requests{
        QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}),
        QuorlinMessage::terminalFrame({id, toBytes("touch owned\n")}),
        QuorlinMessage::sessionClose({id}),
        QuorlinMessage::serviceInput({id, "hello"}),
        QuorlinMessage::fileListRequest({""}),
        QuorlinMessage::fileReadRequest({"secret.txt"}),
        QuorlinMessage::gitStatusRequest({""}),
        QuorlinMessage::terminalResize({id, 80, 24}),
        QuorlinMessage::systemStatsRequest(),
    };
    // Each request is handed over as unauthenticated and must change nothing. After 200 ms of
    // pumping, the ping's pong is the only message received.
    for (const auto& request : requests)
        controller->didReceive(*device, request, false);
    controller->didReceive(*device, QuorlinMessage::ping(), false);
    ASSERT_TRUE(runUntil([&] { return count<QuorlinMessage::Pong>() == 1; }));
    pump(200ms);
    EXPECT_EQ(recorder->received().size(), 1u);
    EXPECT_TRUE(controller->sessions().empty());
}

TEST_F(EngineFixture, FailedCreatesAreAnsweredWithTheListAndTheirTexts) {
    const auto tunnelHost = Uuid::random();
    pairDevice();
    // A remote host whose connection is an SSH tunnel to HTTP, to be offered as a target for
    // terminal and agent sessions.
    controller->saveRemoteHosts(
        {{tunnelHost, "web", false,
          ConnectionConfig::sshTunnelToHTTP({"127.0.0.1", std::nullopt, 80, 18080}, "http://127.0.0.1:18080"),
          std::nullopt}});
    struct Case {
        SessionCreateMessage create;
        std::string text;
    };
    // Terminal and agent creates aimed at the tunnel host are refused. A service with no host or
    // with an unknown host is "not configured". An agent create without an agent kind is answered
    // with one kind's not-found text.
    const Case cases[] = {
        {{Uuid::random(), SessionKind::terminal, std::nullopt, "", tunnelHost},
         "That remote host isn't set up for terminal sessions."},
        {{Uuid::random(), SessionKind::agent, AgentKind::codex, "", tunnelHost},
         "That remote host isn't set up for terminal sessions."},
        {{Uuid::random(), SessionKind::service, std::nullopt, "", std::nullopt},
         "That remote host isn't configured on your computer any more."},
        {{Uuid::random(), SessionKind::service, std::nullopt, "", Uuid::random()},
         "That remote host isn't configured on your computer any more."},
        {{Uuid::random(), SessionKind::agent, std::nullopt, "", std::nullopt},
         AgentSessionError::executableNotFound(AgentKind::claude).userFacingMessage()},
    };
    for (const auto& c : cases) {
        recorder->clear();
        device->send(QuorlinMessage::sessionCreate(c.create));
        ASSERT_TRUE(runUntil([&] { return count<RequestFailure>() == 1; }));
        // Host lists from the tunnel keeper may come in between; these two come in this order.
        auto received = recorder->received();
        // Host lists can arrive at any time; after removing them only the empty session list and
        // then the failure remain.
        std::erase_if(received,
                      [](const DeviceRecorder::Entry& e) { return e.message.get<HostListMessage>(); });
        ASSERT_EQ(received.size(), 2u) << c.text;
        const auto* list = received[0].message.get<SessionListMessage>();
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->sessions.empty());
        const auto* failure = received[1].message.get<RequestFailure>();
        EXPECT_EQ(failure->sessionID, c.create.sessionID);
        EXPECT_FALSE(failure->path.has_value());
        EXPECT_EQ(failure->message, c.text);
    }
    EXPECT_TRUE(controller->sessions().empty());
}

TEST(HostControllerTest, WorkingDirectoriesOutsideOrMissingResolveToTheHomeFolder) {
    TemporaryHome home;
    std::filesystem::create_directory(home.path() / "project");
    std::ofstream(home.path() / "notes.txt") << "x";
    const auto homePath = std::filesystem::canonical(home.path());
    // Blank text, "~", outside paths, climbing out, a file and a missing folder all fall back to
    // home. Surrounding whitespace is trimmed. Both sides are resolved because the temporary
    // folder may lie under a link.
    const std::pair<std::string, std::filesystem::path> cases[] = {
        {"", homePath},
        {"   \n", homePath},
        {"~", homePath},
        {"/usr", homePath},
        {"../..", homePath},
        {"notes.txt", homePath},
        {"missing", homePath},
        {"project", homePath / "project"},
        {"  project\t", homePath / "project"},
        {(homePath / "project").string(), homePath / "project"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(std::filesystem::canonical(HostController::resolveWorkingDirectory(text)), expected)
            << text;
}

TEST_F(EngineFixture, TheConnectionStateStaysConnectedUntilAFailureAndAResetMakesTheOldCodeUseless) {
    // Shared with the controller, which outlives this body and may still report a change.
    const auto changes = std::make_shared<int>(0);
    controller->setOnChange([changes] { ++*changes; });
    pairDevice();
    EXPECT_GT(*changes, 0);
    EXPECT_EQ(controller->connectionState(), TransportState::connected());
    EXPECT_TRUE(controller->hasApprovedDevice());
    ASSERT_TRUE(
        runUntil([&] { return controller->transportDiagnostic().lastSuccessfulConnectionTime.has_value(); }));
    const auto lastSuccess = controller->transportDiagnostic().lastSuccessfulConnectionTime;
    const auto oldPayload = *controller->pairingPayload();

    // The device goes away: the host's last stream closes, the shown state stays.
    device->stop();
    pump(300ms);
    // When the device stops, the shown state stays connected instead of dropping.
    EXPECT_EQ(controller->connectionState(), TransportState::connected());

    // A reset drops the code at once; the new session's code names a new identity and token, and
    // the new session's "connecting" does not hide the earlier connection.
    controller->resetPairing();
    EXPECT_FALSE(controller->pairingPayload().has_value());
    EXPECT_FALSE(controller->hasApprovedDevice());
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    // The new code carries both a new session token and a new host id.
    EXPECT_NE(controller->pairingPayload()->sessionToken, oldPayload.sessionToken);
    EXPECT_NE(controller->pairingPayload()->hostID, oldPayload.hostID);
    EXPECT_EQ(controller->connectionState(), TransportState::connected());
    EXPECT_EQ(controller->transportDiagnostic().lastSuccessfulConnectionTime, lastSuccess);

    // The device asks again with the old code's token: refused, plainly, and not listed.
    recorder->clear();
    device = dial(oldPayload, recorder);
    ASSERT_TRUE(runUntil([&] { return device->state() == TransportState::connected(); }));
    device->send(QuorlinMessage::pairingRequest({deviceIdentity.id(), deviceIdentity.name(),
                                                 deviceIdentity.publicKeyData(), oldPayload.sessionToken}));
    // The old token is refused with a plain, unauthenticated answer, and the device is not listed
    // as pending.
    ASSERT_TRUE(runUntil([&] { return count<DeviceApproval>() == 1; }));
    for (const auto& entry : recorder->received()) {
        EXPECT_FALSE(entry.authenticated);
        if (const auto* approval = entry.message.get<DeviceApproval>()) {
            EXPECT_FALSE(approval->approved);
        }
    }
    EXPECT_TRUE(controller->pendingDevices().empty());
}

TEST_F(EngineFixture, FileRequestsAreAnsweredFromTheHomeFolderOnly) {
    std::filesystem::create_directory(home.path() / "docs");
    std::ofstream(home.path() / "docs" / "a.txt") << "hello";
    pairDevice();
    const auto homePath = std::filesystem::canonical(home.path()).string();

    device->send(QuorlinMessage::fileListRequest({"docs"}));
    device->send(QuorlinMessage::fileReadRequest({"docs/a.txt"}));
    device->send(QuorlinMessage::fileListRequest({"/"}));
    device->send(QuorlinMessage::fileReadRequest({"/etc/passwd"}));
    ASSERT_TRUE(runUntil(
        [&] { return count<FileList>() == 1 && count<FileFrame>() == 1 && count<RequestFailure>() == 2; }));
    for (const auto& entry : recorder->received()) {
        if (const auto* list = entry.message.get<FileList>()) {
            EXPECT_EQ(list->path, homePath + "/docs");
            ASSERT_EQ(list->entries.size(), 1u);
            EXPECT_EQ(list->entries[0].name, "a.txt");
            EXPECT_EQ(list->entries[0].sizeBytes, 5);
        } else if (const auto* frame = entry.message.get<FileFrame>()) {
            EXPECT_EQ(frame->path, homePath + "/docs/a.txt");
            EXPECT_EQ(asText(frame->data), "hello");
            EXPECT_FALSE(frame->truncated);
        } else if (const auto* failure = entry.message.get<RequestFailure>()) {
            // Failures carry their request kind and the path as sent, but no session id.
            if (failure->request == RequestFailure::Request::fileList) {
                EXPECT_EQ(failure->path, "/");
                EXPECT_EQ(failure->message, "Couldn't read that folder on your computer. It may have been moved, "
                                            "or it's outside your home "
                                            "folder \u2014 Quorlane never browses outside it.");
            } else {
                EXPECT_EQ(failure->request, RequestFailure::Request::fileRead);
                EXPECT_EQ(failure->path, "/etc/passwd");
                EXPECT_EQ(failure->message,
                          "Couldn't open that file on your computer. It may have been moved or deleted.");
            }
            EXPECT_FALSE(failure->sessionID.has_value());
        }
    }

    // A request whose controller is gone by the time the work is done answers nothing.
    recorder->clear();
    device->send(QuorlinMessage::fileListRequest({"docs"}));
    // The test waits up to about 20 s for the request to reach the main queue, runs that one item
    // so a worker takes the job, then destroys the controller. The finished work must then send
    // nothing.
    for (int i = 0; i < 20000 && main->pendingCount() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(main->runOne()); // hands the request to a worker
    controller.reset();
    pump(300ms);
    EXPECT_EQ(count<FileList>(), 0u);
}

TEST_F(EngineFixture, GitAndStatisticsRequestsAreAnswered) {
    const auto repository = home.path() / "repo";
    std::filesystem::create_directory(repository);
    // The commit identity is given with -c, so the test does not depend on the machine's git
    // configuration.
    const auto git =
        "cd '" + repository.string() +
        "' && git init -q -b trunk && git -c user.name=T -c user.email=t@e commit -q --allow-empty -m first";
    ASSERT_EQ(std::system(git.c_str()), 0);
    pairDevice();

    device->send(QuorlinMessage::gitStatusRequest({repository.string()}));
    device->send(QuorlinMessage::gitStatusRequest({home.path().string() + "/missing"}));
    device->send(QuorlinMessage::systemStatsRequest());
    ASSERT_TRUE(runUntil([&] {
        return count<GitStatus>() == 1 && count<RequestFailure>() == 1 && count<SystemStats>() == 1;
    }));
    for (const auto& entry : recorder->received()) {
        if (const auto* status = entry.message.get<GitStatus>()) {
            EXPECT_EQ(status->path, repository.string());
            EXPECT_EQ(status->branch, "trunk");
            ASSERT_EQ(status->recentCommits.size(), 1u);
        } else if (const auto* failure = entry.message.get<RequestFailure>()) {
            EXPECT_EQ(failure->request, RequestFailure::Request::gitStatus);
            EXPECT_EQ(failure->path, home.path().string() + "/missing");
            EXPECT_EQ(failure->message,
                      "Couldn't read git status for that folder. It may not be a git repository, "
                      "or the git command didn't finish.");
        } else if (const auto* stats = entry.message.get<SystemStats>()) {
            // Only a positive uptime is checked, since the other figures depend on the machine.
            EXPECT_GT(stats->uptimeSeconds, 0);
        }
    }
}
