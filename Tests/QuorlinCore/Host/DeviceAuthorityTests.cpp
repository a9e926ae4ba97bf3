// Where a device's authority ends: nothing of a device that was replaced, revoked or whose
// session was closed reaches a terminal or the device afterwards, and nothing that a transport's
// thread does on the controller's behalf keeps the controller alive.

#include "ScriptedAgentEngine.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// Keystrokes read under one approval race a change of approval on another thread; the change
// is followed by a marker written straight into the terminal, as the main executor writes. No
// keystroke read under an earlier approval may follow a marker.
TEST(SessionRoutes, NoKeystrokeOfAnEarlierApprovalIsWrittenAfterTheChangeReturned) {
    auto transport =
        IrohSession::create(IrohSession::Role::host, std::nullopt, std::nullopt,
                            ConfiguredRelayPosture::n0Default, std::nullopt, systemClock(), systemSleep(),
                            []() -> asio::awaitable<std::shared_ptr<IrohEndpointing>> { co_return nullptr; });
    const PairingIdentity host(Uuid::random(), "Studio");
    const PairingIdentity phone(Uuid::random(), "Phone");
    const SessionCipher cipher(host, phone.publicKeyData());

    SessionRoutes routes;
    routes.setTransports({transport});
    const auto id = Uuid::random();
    // The terminal: keystrokes are "k<generation>", markers "m<generation>".
    std::mutex terminalMutex;
    std::vector<std::pair<char, std::int64_t>> terminal;
    std::atomic<std::int64_t> lastTyped{-1};
    const auto writeToTerminal = [&](char what, std::int64_t generation) {
        std::lock_guard guard(terminalMutex);
        terminal.emplace_back(what, generation);
        if (what == 'k')
            lastTyped = generation;
    };
    routes.add(id, 1, [&](ByteView bytes) {
        writeToTerminal('k', std::stoll(std::string(bytes.begin() + 1, bytes.end())));
    });

    std::atomic<bool> typing{true};
    std::thread device([&] {
        while (typing) {
            // The read task notes the approval with the frame, then hands it on.
            const auto generation = transport->currentApprovalGeneration();
            routes.writeInput(transport.get(), generation,
                              TerminalFrame{id, toBytes("k" + std::to_string(generation))});
            // Lets a change waiting for the lock in, as a read task waiting for the network does.
            std::this_thread::yield();
        }
    });
    constexpr int rounds = 5000;
    for (int round = 0; round < rounds; ++round) {
        transport->setApprovedPeer(cipher);
        routes.passApprovalChange();
        const auto generation = transport->currentApprovalGeneration();
        writeToTerminal('m', generation);
        // The device types on under the new approval before the next change.
        while (lastTyped.load() != generation)
            std::this_thread::yield();
    }
    typing = false;
    device.join();

    int late = 0;
    std::int64_t lastMarker = 0;
    for (const auto& [what, generation] : terminal) {
        if (what == 'm')
            lastMarker = generation;
        else if (generation < lastMarker)
            ++late;
    }
    EXPECT_EQ(late, 0) << late << " keystrokes of an earlier approval after a marker, in " << rounds
                       << " changes";
}

// An engine whose agent tool is a script the test writes, with devices of its own.
class DeviceAuthority : public ScriptedAgentEngine {
protected:
    // Has another device, `other`, dial the host on a session of its own that reports to `to`,
    // and ask to pair; returns once its request waits for approval.
    void requestPairing(const PairingIdentity& other, const std::shared_ptr<TransportSessionDelegate>& to,
                        std::shared_ptr<IrohSession>& session) {
        const auto payload = *controller->pairingPayload();
        session = IrohSession::create(IrohSession::Role::client, payload.nodeAddress,
                                      SessionCipher(other, payload.publicKey),
                                      ConfiguredRelayPosture::directOnly, std::nullopt, systemClock(),
                                      systemSleep(), deviceEndpoint, deviceRuntime.executor());
        session->setDelegate(to);
        session->start();
        ASSERT_TRUE(runUntil([&] { return session->state() == TransportState::connected(); }));
        session->send(QuorlinMessage::pairingRequest(
            {other.id(), other.name(), other.publicKeyData(), payload.sessionToken}));
        ASSERT_TRUE(runUntil([&] { return controller->pendingDevices().size() == 1; }));
    }
};

// What a device's session reports of its connection.
class ConnectionRecorder final : public TransportSessionDelegate {
public:
    void didChangeState(TransportSession&, const TransportState& state) override {
        std::lock_guard guard(mutex_);
        states_.push_back(state);
    }
    void didReceive(TransportSession&, const QuorlinMessage& message, bool authenticated) override {
        std::lock_guard guard(mutex_);
        if (const auto* approval = message.get<DeviceApproval>())
            approvals_.emplace_back(approval->approved, authenticated);
    }
    // Whether the connection, once up, went down again.
    bool leftConnected() const {
        std::lock_guard guard(mutex_);
        const auto up = std::find(states_.begin(), states_.end(), TransportState::connected());
        return std::any_of(up, states_.end(),
                           [](const TransportState& s) { return s != TransportState::connected(); });
    }
    std::vector<std::pair<bool, bool>> approvals() const {
        std::lock_guard guard(mutex_);
        return approvals_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TransportState> states_;
    std::vector<std::pair<bool, bool>> approvals_;
};

} // namespace

// A device approved while another was: the earlier one's connection is given up at once, with
// whatever it still held of its output, and the new device's own stream carries its answer.
TEST_F(DeviceAuthority, ApprovingAnotherDeviceGivesUpTheEarlierOnesConnection) {
    writeTool("while :; do echo tick; sleep 0.01; done");
    pairDevice();
    const auto id = Uuid::random();
    createAgent(id);
    ASSERT_TRUE(waitForOutput(id, "tick\r\ntick"));
    const auto earlier = std::make_shared<ConnectionRecorder>();
    earlier->didChangeState(*device, TransportState::connected());
    device->setDelegate(earlier);

    const PairingIdentity tablet(Uuid::random(), "Tablet");
    const auto nextRecorder = std::make_shared<ConnectionRecorder>();
    std::shared_ptr<IrohSession> next;
    ASSERT_NO_FATAL_FAILURE(requestPairing(tablet, nextRecorder, next));

    controller->approve(tablet.id());
    EXPECT_TRUE(runUntil([&] { return earlier->leftConnected(); }, 10s));
    ASSERT_TRUE(runUntil([&] { return !nextRecorder->approvals().empty(); }, 10s));
    EXPECT_EQ(nextRecorder->approvals().front(), (std::pair{true, true}));
    EXPECT_FALSE(nextRecorder->leftConnected());
    next->stop();
}

// Output and prompts that a closed session's program produced before its close and that still
// waited on the main executor do not follow the close; its end still does.
TEST_F(DeviceAuthority, NoOutputOrPromptOfAClosedSessionFollowsItsClose) {
    writeTool("while :; do printf 'Proceed? (y/n) '; sleep 0.005; done");
    pairDevice();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        recorder->clear();
        notifications.clear();
        const auto id = Uuid::random();
        createAgent(id);
        ASSERT_TRUE(runUntil([&] { return hasSeen(id, "needsInput"); }));
        // Prompts and output pile up on the main executor meanwhile.
        std::this_thread::sleep_for(100ms);
        controller->closeSession(id);
        const auto raisedBefore = notifications.size();
        ASSERT_TRUE(runUntil([&] { return hasSeen(id, "finished"); }));
        pump(100ms);

        const auto sequence = sequenceOf(id);
        const auto close = std::find(sequence.begin(), sequence.end(), "close");
        ASSERT_NE(close, sequence.end());
        EXPECT_EQ(std::count(close, sequence.end(), "output"), 0);
        EXPECT_EQ(std::count(close, sequence.end(), "needsInput"), 0);
        EXPECT_EQ(std::count(close, sequence.end(), "frame"), 0);
        int laterPrompts = 0;
        for (std::size_t i = raisedBefore; i < notifications.size(); ++i)
            laterPrompts += notifications[i].kind == NotificationKind::agentNeedsInput ? 1 : 0;
        EXPECT_EQ(laterPrompts, 0);
        EXPECT_EQ(std::count(close, sequence.end(), "finished"), 1);
    }
}

namespace {

bool onTerminalReader() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return std::string_view(name) == "quorlin.pty.rd";
}

// Breaks the host's stream the first time a terminal's reader hands it a frame once armed.
struct Severing {
    std::atomic<bool> armed{false};
    std::atomic<std::thread::id> on{};
};

class SeveringStream final : public IrohStream {
public:
    SeveringStream(std::shared_ptr<IrohStream> inner, std::shared_ptr<Severing> severing)
        : inner_(std::move(inner)), severing_(std::move(severing)) {}

    asio::awaitable<void> send(SharedBytes bytes) override { return inner_->send(std::move(bytes)); }
    bool sendsAtOnce() const override { return inner_->sendsAtOnce(); }
    void sendNow(SharedBytes bytes, asio::any_io_executor executor, std::function<void(bool)> done) override {
        if (onTerminalReader() && severing_->armed.exchange(false)) {
            severing_->on = std::this_thread::get_id();
            throw std::runtime_error("severed");
        }
        inner_->sendNow(std::move(bytes), std::move(executor), std::move(done));
    }
    asio::any_io_executor ownExecutor() const override { return inner_->ownExecutor(); }
    asio::awaitable<std::optional<Bytes>> receive() override { return inner_->receive(); }
    void observeSelectedPath(PathObserver observer) override {
        inner_->observeSelectedPath(std::move(observer));
    }
    void allowDirectPaths() override { inner_->allowDirectPaths(); }
    void close() override { inner_->close(); }
    void abandon() override { inner_->abandon(); }
    std::size_t unacknowledgedBytes() const override { return inner_->unacknowledgedBytes(); }

private:
    const std::shared_ptr<IrohStream> inner_;
    const std::shared_ptr<Severing> severing_;
};

class SeveringEndpoint final : public IrohEndpointing {
public:
    SeveringEndpoint(std::shared_ptr<IrohEndpointing> inner, std::shared_ptr<Severing> severing)
        : inner_(std::move(inner)), severing_(std::move(severing)) {}

    asio::awaitable<IrohNodeAddress> localAddress() override { return inner_->localAddress(); }
    asio::awaitable<IrohNodeAddress> nextLocalAddress(IrohNodeAddress current) override {
        return inner_->nextLocalAddress(std::move(current));
    }
    bool canBeReachedAt(const IrohNodeAddress& address) const override {
        return inner_->canBeReachedAt(address);
    }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) override {
        return inner_->connect(std::move(address));
    }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override {
        auto stream = co_await inner_->acceptNext();
        if (!stream)
            co_return nullptr;
        co_return std::make_shared<SeveringStream>(std::move(stream), severing_);
    }
    void close() override { inner_->close(); }
    bool tookAnotherPort() const override { return inner_->tookAnotherPort(); }

private:
    const std::shared_ptr<IrohEndpointing> inner_;
    const std::shared_ptr<Severing> severing_;
};

// The controller's main executor, which holds the first post made on the thread that severed the
// stream until the test has looked at who holds the controller meanwhile.
class GatedExecutor final : public MainExecutor {
public:
    GatedExecutor(std::shared_ptr<ManualMainExecutor> inner, std::shared_ptr<Severing> severing)
        : inner_(std::move(inner)), severing_(std::move(severing)) {}

    void post(std::function<void()> work) override {
        if (std::this_thread::get_id() == severing_->on.load()) {
            std::unique_lock guard(mutex_);
            if (!reached_) {
                reached_ = true;
                changed_.notify_all();
                changed_.wait(guard, [&] { return opened_; });
            }
        }
        inner_->post(std::move(work));
    }

    bool waitUntilReached(std::chrono::seconds limit) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return reached_; });
    }
    void open() {
        std::lock_guard guard(mutex_);
        opened_ = true;
        changed_.notify_all();
    }

private:
    const std::shared_ptr<ManualMainExecutor> inner_;
    const std::shared_ptr<Severing> severing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool opened_ = false;
};

class ControllerLifetime : public DeviceAuthority {
protected:
    ControllerLifetime() {
        hostBinder = [this](RelayConfiguration) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            std::lock_guard guard(endpointsMutex);
            endpoints.push_back(LoopbackIrohEndpoint::pair("host", "device", std::nullopt));
            co_return std::make_shared<SeveringEndpoint>(endpoints.back().host, severing);
        };
    }
    void configureEnvironment(HostController::Environment& environment) override {
        DeviceAuthority::configureEnvironment(environment);
        environment.main = gated;
    }

    std::shared_ptr<Severing> severing = std::make_shared<Severing>();
    std::shared_ptr<GatedExecutor> gated = std::make_shared<GatedExecutor>(main, severing);
};

} // namespace

// A terminal's reader hands its output to the device's stream under the routes' lock; when the
// stream breaks there, the transport reports its new state on that thread, still under the lock.
// The reader must not hold the controller meanwhile: were the owner to let go of it then, the
// reader's reference would be the last, and the controller's end, which takes the routes' locks,
// would wait for the reader itself.
TEST_F(ControllerLifetime, ATransportReportOnATerminalsReaderHoldsNoReferenceToTheController) {
    writeTool("while :; do echo tick; sleep 0.01; done");
    pairDevice();
    const auto id = Uuid::random();
    createAgent(id);
    ASSERT_TRUE(waitForOutput(id, "tick\r\ntick"));
    pump(100ms);

    const std::weak_ptr<HostController> watched = controller;
    severing->armed = true;
    // The main executor does not run meanwhile: only the reader's own references count.
    ASSERT_TRUE(gated->waitUntilReached(20s));
    EXPECT_EQ(watched.use_count(), 1) << "the terminal's reader holds the controller";
    gated->open();

    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    struct Sentinel {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Sentinel() { *flag = true; }
    };
    auto sentinel = std::make_shared<Sentinel>();
    sentinel->flag = destroyed;
    controller->setOnChange([sentinel = std::move(sentinel)] {});
    controller.reset();
    EXPECT_TRUE(destroyed->load());
}

namespace {

// One request worker, so that requests are answered in the order they came.
class EarlierAnswers : public DeviceAuthority {
protected:
    void configureEnvironment(HostController::Environment& environment) override {
        DeviceAuthority::configureEnvironment(environment);
        environment.requestWorkers = 1;
    }

    // Answers to git status requests a device received (a status, or the failure text).
    static std::size_t gitAnswers(const DeviceRecorder& from) {
        return count<GitStatus>(from) + count<RequestFailure>(from);
    }
};

} // namespace

// A git status asked for by a device that is replaced while git still runs: its answer goes to
// nobody, not to the device approved meanwhile, which receives only the answer to its own.
TEST_F(EarlierAnswers, AnAnswerAskedForUnderAnEarlierApprovalIsDropped) {
    const auto repository = home.path() / "repository";
    const auto reached = home.path() / "reached";
    const auto go = home.path() / "go";
    // git asks this hook which files changed; it holds the first status until the test lets it go.
    const auto hook = home.path() / "hook";
    std::ofstream(hook) << "#!/bin/sh\ntouch " << reached.string() << "\nwhile [ ! -e " << go.string()
                        << " ]; do sleep 0.01; done\nexit 1\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    const auto git = "git -C " + repository.string() + " -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(std::system(("git init -q " + repository.string() + " && touch " + repository.string() +
                           "/a && " + git + "add a && " + git + "commit -qm one && " + git +
                           "config core.fsmonitor " + hook.string())
                              .c_str()),
              0);

    pairDevice();
    device->send(QuorlinMessage::gitStatusRequest({repository.string()}));
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(reached); }));

    const PairingIdentity tablet(Uuid::random(), "Tablet");
    const auto nextRecorder = std::make_shared<DeviceRecorder>();
    std::shared_ptr<IrohSession> next;
    ASSERT_NO_FATAL_FAILURE(requestPairing(tablet, nextRecorder, next));
    controller->approve(tablet.id());
    ASSERT_TRUE(runUntil([&] { return count<DeviceApproval>(*nextRecorder) == 1; }));
    next->send(QuorlinMessage::ping());
    ASSERT_TRUE(runUntil([&] { return count<SessionListMessage>(*nextRecorder) == 1; }));

    // Its own request is answered after the earlier one.
    std::ofstream(go) << "";
    next->send(QuorlinMessage::gitStatusRequest({repository.string()}));
    ASSERT_TRUE(runUntil([&] { return gitAnswers(*nextRecorder) >= 1; }));
    pump(100ms);
    EXPECT_EQ(gitAnswers(*nextRecorder), 1u);
    next->stop();
}
