// The client controller's requests and how it folds each kind of host message into its state,
// against a host the test plays frame by frame.

#include "ClientFixture.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// Collects each session's title in list order, so one assertion checks both which sessions are
// listed and in what order, and how each was named.
std::vector<std::string> titles(const std::vector<SessionSummary>& sessions) {
    std::vector<std::string> names;
    for (const auto& session : sessions)
        names.push_back(session.title);
    return names;
}
} // namespace

// A file list and a failure are delivered first, so the next request can be seen to clear both of
// them.
TEST_F(ClientFixture, RequestsSendTheirMessageAndMarkWhatIsAwaited) {
    auto end = pairAndApprove();
    const auto id = Uuid::random();
    deliver(end, {QuorlinMessage::fileList({"/Users/ada/x", {}}),
                  QuorlinMessage::requestFailure({RequestFailure::Request::systemStats, {}, {}, "no"})});
    ASSERT_TRUE(controller->fileList() && controller->lastFailure());

    // Asking for a file list drops the list and the failure already held and marks the list as
    // awaited until an answer or a failure comes.
    controller->requestFileList("/Users/ada");
    EXPECT_FALSE(controller->fileList() || controller->lastFailure());
    EXPECT_TRUE(controller->pendingFileList());
    controller->requestFileRead("/Users/ada/a.txt");
    controller->requestGitStatus("/Users/ada/repo");
    EXPECT_TRUE(controller->pendingFileRead() && controller->pendingGitStatus());
    controller->requestSystemStats();
    // The id comes back at once and is the one sent in the session create; the working directory
    // "/Users/ada" is the home learnt from the delivered list path "/Users/ada/x".
    const auto created = controller->requestSession(SessionKind::agent, AgentKind::codex, std::nullopt);
    ASSERT_TRUE(created);
    controller->sendInput(id, "ls ✓\r");
    // A size with zero columns or zero rows is not sent: of the three calls, only the 80 by 24
    // resize appears among the expected messages.
    controller->sendTerminalSize(id, 0, 24);
    controller->sendTerminalSize(id, 80, 0);
    controller->sendTerminalSize(id, 80, 24);
    controller->sendServiceInput(id, "hello");
    controller->closeSession(id);

    const std::vector<QuorlinMessage> expected{
        QuorlinMessage::fileListRequest({"/Users/ada"}),
        QuorlinMessage::fileReadRequest({"/Users/ada/a.txt"}),
        QuorlinMessage::gitStatusRequest({"/Users/ada/repo"}),
        QuorlinMessage::systemStatsRequest(),
        QuorlinMessage::sessionCreate(
            {*created, SessionKind::agent, AgentKind::codex, "/Users/ada", std::nullopt}),
        QuorlinMessage::terminalFrame({id, toBytes("ls ✓\r")}),
        QuorlinMessage::terminalResize({id, 80, 24}),
        QuorlinMessage::serviceInput({id, "hello"}),
        QuorlinMessage::sessionClose({id}),
    };
    // The two frames sent during pairAndApprove, the pairing request and the ping, come first, so
    // the requests start at index 2; nine requests make eleven frames.
    ASSERT_TRUE(runUntil([&] { return sent(end).size() == 2 + expected.size(); }));
    const auto frames = sent(end);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(frames[2 + i].message, expected[i]) << i;
        // Every request goes sealed with the session key, which is why the host's cipher opens it
        // as authenticated.
        EXPECT_TRUE(frames[2 + i].authenticated);
    }

    // Answers and failures clear the marks; without a transport nothing goes and the mark stays.
    deliver(
        end,
        {QuorlinMessage::requestFailure({RequestFailure::Request::fileList, {}, "/Users/ada", "gone"}),
         QuorlinMessage::fileFrame({"/Users/ada/a.txt", false, toBytes("hi")}),
         QuorlinMessage::requestFailure({RequestFailure::Request::gitStatus, {}, "/Users/ada/repo", "no"})});
    // A failure naming the file list, the file frame and a failure naming git status each clear
    // their own mark.
    EXPECT_FALSE(controller->pendingFileList() || controller->pendingFileRead() ||
                 controller->pendingGitStatus());
    // The list stays empty because the list request was answered by a failure, and the later git
    // status failure replaces "gone" as the last failure.
    EXPECT_FALSE(controller->fileList().has_value());
    EXPECT_EQ(controller->lastFailure()->message, "no");
    controller->clearFailure();
    EXPECT_FALSE(controller->lastFailure().has_value());
    // After disconnect there is no transport, so the request is only marked as awaited and nothing
    // can answer it.
    controller->disconnect();
    controller->requestFileList("/Users/ada");
    EXPECT_TRUE(controller->pendingFileList());
}

TEST_F(ClientFixture, TheHomeFolderIsLearntOnceFromAPathUnderAHomeFolder) {
    auto end = pairAndApprove();
    // Made before any home is known, so its create carries an empty working directory, as the
    // folders check at the end shows.
    const auto first = controller->requestSession(SessionKind::terminal, std::nullopt, std::nullopt);
    struct Case {
        QuorlinMessage answer;
        std::optional<std::string> home;
    };
    const std::vector<Case> cases{
        {QuorlinMessage::fileList({"/Users", {}}), std::nullopt},
        {QuorlinMessage::fileList({"/home", {}}), std::nullopt},
        {QuorlinMessage::fileList({"/rooted/x", {}}), std::nullopt},
        {QuorlinMessage::fileFrame({"~/code", false, {}}), std::nullopt},
        {QuorlinMessage::gitStatus({"//home//someone/Projects", "main", 0, 0, {}, {}}), "/home/someone"},
        {QuorlinMessage::fileList({"/Users/other/x", {}}), "/home/someone"},
        {QuorlinMessage::fileList({"/root/x", {}}), "/home/someone"},
    };
    // The cases run in order on one controller: bare "/Users" or "/home", an unknown root and a
    // "~" path teach nothing; the doubled-slash git path sets "/home/someone", and later paths
    // under other homes do not replace it.
    for (const auto& c : cases) {
        deliver(end, {c.answer});
        EXPECT_EQ(controller->hostHomeDirectory(), c.home) << c.answer.toJsonText();
    }
    const auto second = controller->requestSession(SessionKind::terminal, std::nullopt, std::nullopt);
    // Waits for both creates, since the second is sent on the task executor after the call
    // returns.
    ASSERT_TRUE(runUntil([&] { return countSent<SessionCreateMessage>(end) == 2; }));
    std::vector<std::string> folders;
    for (const auto& frame : sent(end)) {
        if (const auto* create = frame.message.get<SessionCreateMessage>())
            folders.push_back(create->workingDirectory);
    }
    EXPECT_EQ(folders, (std::vector<std::string>{"", "/home/someone"}));
    EXPECT_NE(first, second);
}

// Each kind of home folder a host may have, learnt by a controller that knew none.
TEST_F(ClientFixture, TheHomeFolderIsLearntFromHomeUsersAndRootPaths) {
    // "/root" is taken as the home itself, while "/home/<name>" and "/Users/<name>" are cut after
    // the user's folder, whether the path ends there or goes deeper.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/ada/code/app", "/home/ada"},
        {"/home/ada", "/home/ada"},
        {"/root", "/root"},
        {"/root/src/app", "/root"},
        {"/Users/ada/Projects", "/Users/ada"},
    };
    for (const auto& [path, home] : cases) {
        // A new recorder and a new controller for each case, so no home is known beforehand and
        // connection(0) is this controller's first dial.
        endpoint = std::make_shared<DialRecorder>();
        controller = makeController(binder());
        auto end = pairAndApprove();
        deliver(end, {QuorlinMessage::fileList({path, {}})});
        EXPECT_EQ(controller->hostHomeDirectory(), home) << path;
    }
}

TEST_F(ClientFixture, HostMessagesAreFoldedIntoTheStateAndUnsealedOnesIgnored) {
    auto end = pairAndApprove();
    const Uuid a = Uuid::random(), b = Uuid::random(), stray = Uuid::random(), hostID = Uuid::random();
    const auto summary = [](Uuid id, std::string title) {
        return SessionSummary{id, std::move(title), SessionKind::terminal, "/Users/ada", true};
    };
    const auto frame = [](Uuid id, std::string_view text) {
        return QuorlinMessage::terminalFrame({id, toBytes(text)});
    };

    // Output of an unlisted session gets a buffer that a list which never named it leaves alone.
    deliver(end, {frame(stray, "early"), QuorlinMessage::sessionList({{summary(a, "A"), summary(b, "B")}}),
                  frame(a, "\033[1mA\033[0m"), frame(a, "✓"), frame(b, "b"),
                  QuorlinMessage::serviceFrame({b, ServiceFrameKind::wsText, toBytes("hi"), std::nullopt})});
    // Frames append their bytes as sent, escape sequences and UTF-8 included; the "early" output
    // for the unlisted id arrived before any list and still got a buffer.
    EXPECT_EQ(asText(controller->terminalOutput().at(a).data()), "\033[1mA\033[0m✓");
    EXPECT_EQ(controller->serviceContent().at(b).messages, std::vector<std::string>{"hi"});
    // A list that leaves out b drops b's terminal and service buffers, while the stray buffer
    // stays because no list ever named that id.
    deliver(end, {QuorlinMessage::sessionList({{summary(a, "A")}})});
    EXPECT_EQ(titles(controller->sessions()), std::vector<std::string>{"A"});
    EXPECT_TRUE(controller->terminalOutput().contains(a) && controller->terminalOutput().contains(stray));
    EXPECT_FALSE(controller->terminalOutput().contains(b) || controller->serviceContent().contains(b));

    // Sessions the host announces, titled by kind; a repeated id changes nothing.
    const Uuid t = Uuid::random(), g = Uuid::random(), c = Uuid::random(), s1 = Uuid::random(),
               s2 = Uuid::random();
    // A terminal is titled "Terminal", an agent with no kind "Agent", an opencode agent
    // "OpenCode", and a service is titled by its host's name when the host list knows it, else
    // "Service".
    deliver(end,
            {QuorlinMessage::hostList({{{hostID, "Build box", TunnelState::connected(), false, true}}}),
             QuorlinMessage::sessionCreate({t, SessionKind::terminal, std::nullopt, "/t", std::nullopt}),
             QuorlinMessage::sessionCreate({g, SessionKind::agent, std::nullopt, "/g", std::nullopt}),
             QuorlinMessage::sessionCreate({c, SessionKind::agent, AgentKind::opencode, "/c", std::nullopt}),
             QuorlinMessage::sessionCreate({s1, SessionKind::service, std::nullopt, "", hostID}),
             QuorlinMessage::sessionCreate({s2, SessionKind::service, std::nullopt, "", Uuid::random()}),
             QuorlinMessage::sessionCreate({t, SessionKind::agent, AgentKind::codex, "/x", std::nullopt})});
    EXPECT_EQ(controller->remoteHosts().at(0).name, "Build box");
    EXPECT_EQ(titles(controller->sessions()),
              (std::vector<std::string>{"A", "Terminal", "Agent", "OpenCode", "Build box", "Service"}));
    // The repeated create for t is ignored, so t keeps its terminal kind and "/t".
    EXPECT_EQ(controller->sessions()[1], (SessionSummary{t, "Terminal", SessionKind::terminal, "/t", true}));

    // A close, and a failed create, take a session away with its buffers.
    deliver(end, {QuorlinMessage::sessionClose({a}),
                  QuorlinMessage::requestFailure(
                      {RequestFailure::Request::sessionCreate, g, std::nullopt, "nope"}),
                  QuorlinMessage::requestFailure(
                      {RequestFailure::Request::sessionCreate, std::nullopt, std::nullopt, "no id"})});
    // The close removes a, and the failed create naming g removes g; the failure with no session
    // id removes nothing but becomes the last failure.
    EXPECT_EQ(titles(controller->sessions()),
              (std::vector<std::string>{"Terminal", "OpenCode", "Build box", "Service"}));
    EXPECT_FALSE(controller->terminalOutput().contains(a));
    EXPECT_EQ(controller->lastFailure()->message, "no id");

    // Query answers and agent events.
    const SystemStats stats{0.5, 0.4, 0.3, 60, 1, 2, 3, {22}, true, true};
    const AgentEvent needsInput{c, AgentEventKind::needsInput, "Proceed? (y/n)"};
    deliver(end, {QuorlinMessage::systemStats(stats), QuorlinMessage::agentEvent(needsInput)});
    EXPECT_EQ(controller->systemStats(), stats);
    ASSERT_FALSE(events.empty());
    // Agent events from the host reach the handler that the fixture set.
    EXPECT_EQ(events.back(), needsInput);

    // Kinds that change nothing, and anything unsealed but a refusal.
    changes = 0;
    events.clear();
    const auto before = controller->sessions();
    // Sealed kinds the client does not act on: a notification, a device approval, pong, ping and a
    // host-side request.
    deliver(end, {QuorlinMessage::notification({NotificationKind::agentFinished, a, "t", "b"}),
                  QuorlinMessage::deviceApproval({controller->identity().id(), true}), QuorlinMessage::pong(),
                  QuorlinMessage::ping(), QuorlinMessage::fileListRequest({"/"})});
    // Passing false writes plain frames, which the client drops whatever their kind.
    deliver(end,
            {QuorlinMessage::sessionList({}), frame(c, "plain"), QuorlinMessage::agentEvent(needsInput),
             QuorlinMessage::hostList({})},
            false);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(controller->sessions(), before);
    // The plain frame for c did not even open a buffer for it.
    EXPECT_FALSE(controller->terminalOutput().contains(c));
    // Dropping plain frames leaves the connection as it was.
    EXPECT_EQ(controller->connectionState(), TransportState::connected());
}
