// The tunnel keeper against a real sshd on 127.0.0.1 and a real web server behind it.

#include "QuorlinCore/Connection/ConnectionManager.hpp"
#include "QuorlinCore/Connection/DefaultHealthProber.hpp"
#include "QuorlinCore/Connection/DefaultTunnelProcessSpawner.hpp"

#include "QuorlinCore/Connection/EventLoop.hpp"
#include "Support/SshServer.hpp"
#include "Support/WebTestServer.hpp"

#include <gtest/gtest.h>

namespace quorlin {

// Lets gtest print a TunnelState as its JSON in failure messages instead of raw bytes.
void PrintTo(const TunnelState& state, std::ostream* out) {
    *out << state.toJson().dump();
}

namespace {

using namespace std::chrono_literals;
using support::EventLoop;
using support::SshServer;
using support::WebTestServer;

// The real spawner, remembering each process it started and when, in virtual time.
class RecordingSpawner final : public TunnelProcessSpawner {
public:
    // Only a reference to the clock is kept; the fixture declares loop before spawner, so the
    // clock outlives it.
    explicit RecordingSpawner(const VirtualClock& clock) : clock_(clock) {}

    std::shared_ptr<TunnelProcess> spawnTunnel(const std::filesystem::path& executableURL,
                                               const std::vector<std::string>& arguments,
                                               TerminationHandler terminationHandler) override {
        // Records a weak_ptr, so the record never keeps an ssh process alive once the keeper lets
        // it go.
        auto process = real_.spawnTunnel(executableURL, arguments, std::move(terminationHandler));
        spawns.push_back({process, clock_.now()});
        return process;
    }

    struct Spawn {
        std::weak_ptr<TunnelProcess> process;
        Date at;
    };
    std::vector<Spawn> spawns;

private:
    DefaultTunnelProcessSpawner real_;
    const VirtualClock& clock_;
};

// The real TCP probe, counted.
class CountingProber final : public HealthProber {
public:
    // The count goes up before the real probe is awaited, so a probe that is still running is
    // already counted.
    boost::asio::awaitable<bool> probeTCP(std::uint16_t port) override {
        ++calls;
        co_return co_await real_.probeTCP(port);
    }
    int calls = 0;

private:
    DefaultHealthProber real_;
};

class TunnelSshTest : public ::testing::Test {
protected:
    // The keeper sleeps on the loop's virtual clock, so its retry and monitor timers move only
    // when a test calls loop.advance.
    void SetUp() override {
        ConnectionManager::Environment environment;
        environment.main = loop.main;
        environment.tasks = loop.tasks.get_executor();
        environment.sleep = loop.clock.sleep();
        environment.sshExecutable = sshd.sshWrapper();
        keeper = ConnectionManager::create(spawner, prober, environment);
        keeper->onStateChange = [this] { ++stateChanges; };
    }

    RemoteHostConfig tunnelHost(std::string name) const {
        // Every byte is 7, so each tunnelHost call gives the same id and a rename changes only the
        // name.
        Uuid::Storage bytes{};
        bytes.fill(7);
        return {Uuid(bytes), std::move(name), true,
                ConnectionConfig::sshTunnelToHTTP({sshd.host(), std::nullopt, web.port(), localPort},
                                                  web.httpURL()),
                std::nullopt};
    }

    TunnelState state() const {
        const auto& states = keeper->hostStates();
        // The first host's state, or disconnected when the keeper tracks no host.
        return states.empty() ? TunnelState::disconnected() : states.begin()->second;
    }

    // Waits (real time) until the tunnel's local port forwards to the web server.
    bool forwarding() {
        const auto before = web.requestCount();
        return loop.pumpUntil([&] {
            return support::acceptsConnections(static_cast<std::uint16_t>(localPort)) &&
                   web.requestCount() >= before;
        });
    }

    EventLoop loop;
    SshServer sshd;
    WebTestServer web;
    // Declared after web, so the forward target exists before this port is chosen.
    std::int64_t localPort = support::freeLoopbackPort();
    std::shared_ptr<RecordingSpawner> spawner = std::make_shared<RecordingSpawner>(loop.clock);
    std::shared_ptr<CountingProber> prober = std::make_shared<CountingProber>();
    int stateChanges = 0;
    std::shared_ptr<ConnectionManager> keeper;
};

TEST_F(TunnelSshTest, TheHarnessLetsTheTestUserIn) {
    // The exit status comes back from a command run as the test user.
    EXPECT_EQ(sshd.runRemote("exit 3"), 3) << sshd.log();
}

TEST_F(TunnelSshTest, ATunnelIsAliveOverHTTPAndThenOverTCP) {
    // Right after start and a settle, the tunnel is only connecting; the 1.5 s advance that
    // follows lets the keeper's check pass over HTTP without the TCP prober.
    keeper->start({tunnelHost("web")});
    loop.settle();
    EXPECT_EQ(state(), TunnelState::connecting());
    ASSERT_TRUE(forwarding()) << sshd.log();

    loop.advance(1500ms);
    ASSERT_TRUE(loop.pumpUntil([&] { return state() == TunnelState::connected(); })) << sshd.log();
    EXPECT_GE(web.requestCount(), 1u);
    EXPECT_EQ(prober->calls, 0);

    // The service stops speaking HTTP: the port still takes connections, through ssh.
    web.setBehaviour(WebTestServer::Behaviour::garbage);
    const int before = stateChanges;
    loop.advance(3500ms); // the monitor's pass, five seconds after the start
    ASSERT_TRUE(loop.pumpUntil([&] { return stateChanges > before; }));
    EXPECT_EQ(prober->calls, 1);
    EXPECT_EQ(state(), TunnelState::connected());
}

TEST_F(TunnelSshTest, ALostServerDegradesTheTunnelUntilItReturns) {
    keeper->start({tunnelHost("web")});
    ASSERT_TRUE(forwarding()) << sshd.log();
    loop.advance(1500ms);
    ASSERT_TRUE(loop.pumpUntil([&] { return state() == TunnelState::connected(); }));

    // With the server gone, ssh exits with status 255 and the tunnel is shown as degraded with
    // that text.
    sshd.stop();
    const auto exited = TunnelState::degraded("SSH exited (255)");
    ASSERT_TRUE(loop.pumpUntil([&] { return state() == exited; }))
        << "state: " << testing::PrintToString(state());

    // Retry waits double from 1 s and stop at 30 s.
    const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s};
    for (const auto wait : waits) {
        const auto spawned = spawner->spawns.size();
        // The server comes back just before the last attempt.
        if (wait == 30s)
            sshd.start();
        // Stopping 10 ms short of each wait must not spawn anything; the last 10 ms must spawn
        // exactly one new ssh.
        loop.advance(wait - 10ms);
        EXPECT_EQ(spawner->spawns.size(), spawned) << "attempt before its wait of " << wait.count() << " s";
        loop.advance(10ms);
        ASSERT_EQ(spawner->spawns.size(), spawned + 1) << "no attempt after " << wait.count() << " s";
        // Every attempt before the server returns fails again and brings back the same degraded
        // state.
        if (wait != 30s) {
            ASSERT_TRUE(loop.pumpUntil([&] { return state() == exited; })) << testing::PrintToString(state());
        }
    }
    ASSERT_TRUE(forwarding()) << sshd.log();
    loop.advance(1500ms);
    ASSERT_TRUE(loop.pumpUntil([&] { return state() == TunnelState::connected(); })) << sshd.log();
}

TEST_F(TunnelSshTest, OnlyAChangedTunnelHostRestartsTheTunnels) {
    const RemoteHostConfig direct{Uuid::random(), "direct", true, ConnectionConfig::directHTTP(web.httpURL()),
                                  std::nullopt};
    keeper->start({tunnelHost("web"), direct});
    ASSERT_TRUE(forwarding()) << sshd.log();
    ASSERT_EQ(spawner->spawns.size(), 1u);
    auto first = spawner->spawns[0].process.lock();
    ASSERT_TRUE(first);

    // Renaming only the direct host must leave the running ssh alone.
    auto renamedDirect = direct;
    renamedDirect.name = "direct, renamed";
    keeper->update({tunnelHost("web"), renamedDirect});
    loop.settle();
    EXPECT_EQ(spawner->spawns.size(), 1u);
    EXPECT_TRUE(first->isRunning());

    // Renaming the tunnel host starts a second ssh and puts the state back to connecting.
    keeper->update({tunnelHost("web, renamed"), renamedDirect});
    loop.settle();
    EXPECT_EQ(spawner->spawns.size(), 2u);
    EXPECT_EQ(state(), TunnelState::connecting());
    EXPECT_TRUE(loop.pumpUntil([&] { return !first->isRunning(); }));
    // The new ssh can race the old one for the local port; then it exits and is simply retried,
    // a second later in the keeper's time, which only the test moves on.
    const auto lostTheRace = [&] { return std::holds_alternative<TunnelState::Degraded>(state().value); };
    ASSERT_TRUE(loop.pumpUntil([&] {
        return lostTheRace() || support::acceptsConnections(static_cast<std::uint16_t>(localPort));
    })) << sshd.log();
    if (lostTheRace())
        loop.advance(1s);
    ASSERT_TRUE(forwarding()) << sshd.log();
    loop.advance(1500ms);
    ASSERT_TRUE(loop.pumpUntil([&] { return state() == TunnelState::connected(); }));
}

TEST_F(TunnelSshTest, NoSSHOutlivesTheKeeper) {
    keeper->start({tunnelHost("web")});
    ASSERT_TRUE(forwarding()) << sshd.log();
    auto process = spawner->spawns.back().process.lock();
    ASSERT_TRUE(process);
    // Dropping the keeper must end its ssh and free the local port.
    keeper.reset();
    ASSERT_TRUE(loop.pumpUntil([&] { return !process->isRunning(); }));
    EXPECT_FALSE(support::acceptsConnections(static_cast<std::uint16_t>(localPort)));
}

} // namespace
} // namespace quorlin
