/*
 * Drives ConnectionManager, called the keeper, through a fake spawner, a fake TCP prober, a fake
 * HTTP probe and a virtual clock, all run on the test's thread by EventLoop. The tests check which
 * ssh processes it starts and with what arguments, how retry waits grow, how health passes set
 * each TunnelState, and how `stop`, destruction and list changes signal and release processes.
 * FakeSpawner logs every launch and hands back a FakeProcess, whose `exit` calls the keeper's
 * termination handler as a real child's end would. Tests call `start`, `update` or `stop`, then
 * `settle` or `advance` the loop, then read `hostStates` through `state(n)`.
 */
#include "QuorlinCore/Connection/ConnectionManager.hpp"

#include "QuorlinCore/Connection/EventLoop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <system_error>

namespace quorlin {

// gtest finds this overload by argument lookup and prints a TunnelState as its JSON in failure
// messages.
void PrintTo(const TunnelState& state, std::ostream* out) {
    *out << state.toJson().dump();
}

namespace {

using namespace std::chrono_literals;
using support::EventLoop;

// `enable_shared_from_this` lets `exit` hand the handler a shared pointer to this process, so it
// must be owned by a shared_ptr, as the `make_shared` in FakeSpawner ensures.
class FakeProcess final : public TunnelProcess, public std::enable_shared_from_this<FakeProcess> {
public:
    explicit FakeProcess(TunnelProcessSpawner::TerminationHandler handler) : handler_(std::move(handler)) {}

    bool isRunning() const override { return running_; }
    std::int32_t terminationStatus() const override { return status_; }
    // Both signal methods only record the signal, and the process keeps running until the test
    // calls `exit`.
    void terminate() override { signals.push_back(SIGTERM); }
    void interrupt() override { signals.push_back(SIGINT); }

    // The child ends: the termination handler runs as the process-launch API would run it.
    void exit(std::int32_t status) {
        running_ = false;
        status_ = status;
        // The handler runs at once on the test's thread, inside this call.
        handler_(shared_from_this());
    }

    // Signals are kept in the order they were sent, so tests compare them with `{SIGTERM}` or
    // `{SIGTERM, SIGINT}`.
    std::vector<int> signals;
    // When the keeper let go of its last reference, and whether the child still ran then: the
    // real spawner's process kills a child that still runs at that moment.
    std::optional<Date> releasedAt;
    bool runningWhenReleased = false;

private:
    TunnelProcessSpawner::TerminationHandler handler_;
    bool running_ = true;
    std::int32_t status_ = 0;
};

class FakeSpawner final : public TunnelProcessSpawner {
public:
    struct Attempt {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        std::shared_ptr<FakeProcess> process; // none for a failed launch
        Date at;
    };

    explicit FakeSpawner(const VirtualClock& clock) : clock_(clock) {}

    std::shared_ptr<TunnelProcess> spawnTunnel(const std::filesystem::path& executableURL,
                                               const std::vector<std::string>& arguments,
                                               TerminationHandler terminationHandler) override {
        // A failing launch is still logged, with no process, and then throws; the tests expect the
        // keeper to turn this into the "Failed to start tunnel" state.
        if (fails) {
            attempts.push_back({executableURL, arguments, nullptr, clock_.now()});
            throw std::system_error(ENOENT, std::generic_category(), "no ssh");
        }
        auto process = std::make_shared<FakeProcess>(std::move(terminationHandler));
        attempts.push_back({executableURL, arguments, process, clock_.now()});
        // The keeper's references share a count of their own, so the test sees their release.
        return std::shared_ptr<TunnelProcess>(process.get(), [process, now = clock_.clock()](TunnelProcess*) {
            process->releasedAt = now();
            process->runningWhenReleased = process->isRunning();
        });
    }

    // This reads the newest attempt, so it needs at least one launch, and it is null when that
    // launch failed.
    std::shared_ptr<FakeProcess> last() const { return attempts.back().process; }

    bool fails = false;
    std::vector<Attempt> attempts;

private:
    const VirtualClock& clock_;
};

class FakeProber final : public HealthProber {
public:
    // The TCP probe records the port and finishes without suspending.
    boost::asio::awaitable<bool> probeTCP(std::uint16_t port) override {
        ports.push_back(port);
        co_return alive;
    }
    bool alive = false;
    std::vector<std::uint16_t> ports;
};

// Every byte of the storage is set to `n`, so the same `n` always gives the same id, and
// `state(n)` finds the host that `tunnelHost(n, ...)` made.
Uuid hostID(std::uint8_t n) {
    Uuid::Storage bytes{};
    bytes.fill(n);
    return Uuid(bytes);
}

// The tunnel forwards `localPort` to remote port 3000 on build.example, with no user. `localPort`
// is 64-bit so that tests can pass values that are no valid port.
RemoteHostConfig tunnelHost(std::uint8_t n, std::int64_t localPort, bool enabled = true) {
    return {hostID(n), "tunnel " + std::to_string(n), enabled,
            ConnectionConfig::sshTunnelToHTTP({"build.example", std::nullopt, 3000, localPort},
                                              "http://127.0.0.1/"),
            std::nullopt};
}

// A direct HTTP host never needs ssh, so the keeper must never start a process for it.
RemoteHostConfig directHost(std::uint8_t n) {
    return {hostID(n), "direct " + std::to_string(n), true,
            ConnectionConfig::directHTTP("http://example.org/"), std::nullopt};
}

class ConnectionManagerTest : public ::testing::Test {
protected:
    // Each test gets a fresh keeper that shares this fixture's loop, spawner and prober.
    void SetUp() override { keeper = makeKeeper(); }

    // The environment routes main-thread work, tasks, sleeps and HTTP probes through the
    // EventLoop's executors and virtual clock, so nothing runs or waits until the test settles or
    // advances. `onStateChange` only counts calls.
    std::shared_ptr<ConnectionManager> makeKeeper() {
        ConnectionManager::Environment environment;
        environment.main = loop.main;
        environment.tasks = loop.tasks.get_executor();
        environment.sleep = loop.clock.sleep();
        // The probe forwards to `fakeHTTP`, which reads `httpAlive` and `httpDelay` on each call,
        // so a test may change them between passes.
        environment.probeHTTP = [this](std::string url, std::chrono::milliseconds timeout) {
            return fakeHTTP(std::move(url), timeout);
        };
        auto made = ConnectionManager::create(spawner, prober, environment);
        made->onStateChange = [this] { ++stateChanges; };
        return made;
    }

    boost::asio::awaitable<bool> fakeHTTP(std::string url, std::chrono::milliseconds timeout) {
        httpProbes.emplace_back(url, timeout);
        // With a delay the probe sleeps on the virtual clock, so a health pass can still be
        // waiting when the test stops the keeper.
        if (httpDelay > 0ns) {
            const Sleep sleep = loop.clock.sleep();
            co_await sleep(httpDelay);
        }
        co_return httpAlive;
    }

    // A host with no entry reads as disconnected, so tests compare states without checking that
    // the host is present.
    TunnelState state(std::uint8_t n) const {
        const auto& states = keeper->hostStates();
        const auto it = states.find(hostID(n));
        return it == states.end() ? TunnelState::disconnected() : it->second;
    }

    // `loop` is declared before `spawner` because FakeSpawner keeps a reference to `loop.clock`.
    // Members are destroyed in reverse order, so the clock outlives the spawner, and `keeper`,
    // declared last, goes first.
    EventLoop loop;
    std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>(loop.clock);
    std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
    bool httpAlive = false;
    std::chrono::nanoseconds httpDelay{0};
    std::vector<std::pair<std::string, std::chrono::milliseconds>> httpProbes;
    int stateChanges = 0;
    std::shared_ptr<ConnectionManager> keeper;
};

TEST_F(ConnectionManagerTest, OpensOneTunnelPerEnabledTunnelHost) {
    // This host is disabled and then switched to a WebSocket tunnel, so it stays disabled and must
    // not be started.
    auto disabled = tunnelHost(2, 8082, false);
    disabled.connection =
        ConnectionConfig::sshTunnelToWS({"ws.example", std::nullopt, 3001, 8082}, "ws://x/");
    const RemoteHostConfig pty{hostID(4), "pty", true, ConnectionConfig::sshPTY("pty.example"), std::nullopt};
    keeper->start({tunnelHost(1, 8080), disabled, directHost(3), pty});
    loop.settle();

    // Of the four hosts only the enabled HTTP tunnel starts a process. The disabled tunnel, the
    // direct host and the pty host start none.
    ASSERT_EQ(spawner->attempts.size(), 1u);
    EXPECT_EQ(spawner->attempts[0].executable, "/usr/bin/ssh");
    const std::vector<std::string> expected{"-N",
                                            "-o",
                                            "BatchMode=yes",
                                            "-o",
                                            "ServerAliveInterval=30",
                                            "-o",
                                            "ExitOnForwardFailure=yes",
                                            "-L",
                                            "8080:127.0.0.1:3000",
                                            "--",
                                            "build.example"};
    EXPECT_EQ(spawner->attempts[0].arguments, expected);
    // Only the host that got a process has a state entry.
    EXPECT_EQ(keeper->hostStates(), (std::map<Uuid, TunnelState>{{hostID(1), TunnelState::connecting()}}));
    // "connecting", then the end of the start.
    EXPECT_EQ(stateChanges, 2);
}

TEST_F(ConnectionManagerTest, PutsTheConfiguredUserInFrontOfTheHost) {
    struct Case {
        std::string host;
        std::optional<std::string> user;
        std::string destination;
    };
    // A user goes in front as `user@host` only when it is non-empty and the host has no '@' of its
    // own. A host that starts with a dash is passed unchanged.
    const Case cases[] = {
        {"build.example", std::nullopt, "build.example"},
        {"build.example", std::string("deploy"), "deploy@build.example"},
        {"ops@build.example", std::string("deploy"), "ops@build.example"},
        {"build.example", std::string(""), "build.example"},
        {"-oProxyCommand=x", std::nullopt, "-oProxyCommand=x"},
    };
    for (const auto& c : cases) {
        // `tunnelArguments` is static and needs no keeper. Here it is called with remote port 22
        // and local port 2222.
        const auto arguments = ConnectionManager::tunnelArguments({c.host, c.user, 22, 2222});
        ASSERT_EQ(arguments.size(), 11u);
        // After "--", a host that looks like an option is still only a host.
        EXPECT_EQ(arguments[9], "--");
        EXPECT_EQ(arguments[10], c.destination) << c.host;
    }
}

// Each failure doubles the wait, starting at 1 s: 1, 2, 4, 8, 16, then 30 s, which is the cap, for
// every later wait.
TEST_F(ConnectionManagerTest, ALaunchFailureIsRetriedAfterGrowingWaits) {
    spawner->fails = true;
    keeper->start({tunnelHost(1, 8080)});
    loop.settle();
    EXPECT_EQ(state(1), TunnelState::degraded("Failed to start tunnel"));
    ASSERT_EQ(spawner->attempts.size(), 1u);

    for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
        const auto before = spawner->attempts.size();
        // Stopping 1 ms short of each wait proves no retry comes early. The next 1 ms proves it
        // comes exactly on time.
        loop.advance(wait - 1ms);
        EXPECT_EQ(spawner->attempts.size(), before) << "too early for the wait of " << wait.count() << " s";
        loop.advance(1ms);
        ASSERT_EQ(spawner->attempts.size(), before + 1) << "no attempt after " << wait.count() << " s";
        EXPECT_EQ(state(1), TunnelState::degraded("Failed to start tunnel"));
    }
}

TEST_F(ConnectionManagerTest, PortsThatCannotBePortsNeverStartAProcess) {
    // 0, -1, 65536 and 1,000,000 all lie outside 1 to 65535. The keeper reports the failure state
    // without calling the spawner, and `stop` clears the earlier run each round.
    for (std::int64_t port : {0, -1, 65536, 1'000'000}) {
        keeper->stop();
        keeper->start({tunnelHost(1, port)});
        loop.settle();
        EXPECT_TRUE(spawner->attempts.empty()) << port;
        EXPECT_EQ(state(1), TunnelState::degraded("Failed to start tunnel")) << port;
    }
}

// Trace: the restart comes 1 s after the exit, and the health pass 1.5 s after that launch gives
// connected. The second exit then waits 2 s, not 1 s, because being connected did not reset the
// wait. After `stop` and `start`, the fourth launch exits and the fifth comes after 1 s again.
TEST_F(ConnectionManagerTest, AnEndedProcessIsRestartedAndTheWaitIsNotResetBySuccess) {
    httpAlive = true;
    keeper->start({tunnelHost(1, 8080)});
    loop.settle();

    spawner->last()->exit(255);
    loop.settle();
    EXPECT_EQ(state(1), TunnelState::degraded("SSH exited (255)"));
    loop.advance(1s);
    ASSERT_EQ(spawner->attempts.size(), 2u);
    EXPECT_EQ(state(1), TunnelState::connecting());
    // The first health pass falls 1.5 s after the launch, and `httpAlive` makes it pass.
    loop.advance(1500ms);
    EXPECT_EQ(state(1), TunnelState::connected());

    // It came up, and fails again: the next wait goes on from where it was.
    spawner->last()->exit(15);
    loop.settle();
    EXPECT_EQ(state(1), TunnelState::degraded("SSH exited (15)"));
    loop.advance(1999ms);
    EXPECT_EQ(spawner->attempts.size(), 2u);
    loop.advance(1ms);
    EXPECT_EQ(spawner->attempts.size(), 3u);

    // A stop resets it.
    keeper->stop();
    keeper->start({tunnelHost(1, 8080)});
    loop.settle();
    spawner->last()->exit(255);
    loop.advance(1s);
    EXPECT_EQ(spawner->attempts.size(), 5u);
}

TEST_F(ConnectionManagerTest, HealthPassesProbeHTTPThenTCP) {
    // HTTP is probed first, and TCP only when HTTP fails. Only when both fail is the tunnel marked
    // "Agent not responding".
    struct Case {
        bool http;
        bool tcp;
        TunnelState expected;
        std::size_t tcpProbes;
    };
    const Case cases[] = {
        {true, false, TunnelState::connected(), 0},
        {false, true, TunnelState::connected(), 1},
        {false, false, TunnelState::degraded("Agent not responding"), 1},
    };
    for (const auto& c : cases) {
        httpAlive = c.http;
        prober->alive = c.tcp;
        prober->ports.clear();
        httpProbes.clear();
        keeper->stop();
        keeper->start({tunnelHost(1, 8080)});
        // The first pass falls 1.5 s after `start`, so at 1499 ms the host must still be
        // connecting.
        loop.advance(1499ms);
        EXPECT_EQ(state(1), TunnelState::connecting());
        loop.advance(1ms);
        EXPECT_EQ(state(1), c.expected);
        ASSERT_EQ(httpProbes.size(), 1u);
        EXPECT_EQ(httpProbes[0].first, "http://127.0.0.1:8080/");
        EXPECT_EQ(httpProbes[0].second, 4000ms);
        EXPECT_EQ(prober->ports.size(), c.tcpProbes);
        if (c.tcpProbes) {
            EXPECT_EQ(prober->ports[0], 8080);
        }
        // A tunnel that does not answer is left running.
        EXPECT_TRUE(spawner->last()->signals.empty());
        EXPECT_TRUE(spawner->last()->isRunning());
    }
    // The monitor probes every five seconds from the start.
    httpProbes.clear();
    // At the end of the last case 1.5 s have passed since `start`. 3.5 s more reaches the 5 s
    // pass, and 5 s more reaches the 10 s pass.
    loop.advance(3500ms);
    EXPECT_EQ(httpProbes.size(), 1u);
    loop.advance(5s);
    EXPECT_EQ(httpProbes.size(), 2u);
}

// Host 1 has exited and waits to reconnect while host 2 still runs. `stop` must cancel the one and
// signal the other.
TEST_F(ConnectionManagerTest, StopEndsProcessesAndPendingReconnects) {
    keeper->start({tunnelHost(1, 8080), tunnelHost(2, 8081)});
    loop.settle();
    auto first = spawner->attempts[0].process;
    auto second = spawner->attempts[1].process;
    first->exit(255);
    loop.settle();
    // The counter is reset so that only the notifications from `stop` are counted.
    stateChanges = 0;

    const Date stoppedAt = loop.clock.now();
    keeper->stop();
    // `stop` reports exactly one change and empties the states at once.
    EXPECT_EQ(stateChanges, 1);
    EXPECT_TRUE(keeper->hostStates().empty());
    EXPECT_EQ(second->signals, std::vector<int>{SIGTERM});
    loop.advance(1999ms);
    EXPECT_EQ(second->signals, std::vector<int>{SIGTERM});
    loop.advance(1ms);
    // SIGINT follows SIGTERM exactly 2 s after the stop.
    EXPECT_EQ(second->signals, (std::vector<int>{SIGTERM, SIGINT}));
    // SIGINT gets its time before a process that still runs is let go of, and so killed.
    EXPECT_EQ(second->releasedAt, std::nullopt);
    loop.advance(2s);
    // The release comes 4 s after the stop: 2 s until SIGINT, then 2 s more.
    EXPECT_EQ(second->releasedAt, stoppedAt + 4s);
    EXPECT_TRUE(second->runningWhenReleased);
    // The reconnect that was pending never starts a process.
    loop.advance(1min);
    EXPECT_EQ(spawner->attempts.size(), 2u);
    // A process that had already exited is never signalled.
    EXPECT_TRUE(first->signals.empty());
}

// The child ends between SIGTERM and the 2 s mark, so it gets no SIGINT and is not running when
// released. Its exit also records no state, since the keeper has stopped.
TEST_F(ConnectionManagerTest, AProcessThatEndsAfterTheFirstSignalGetsNoSecond) {
    keeper->start({tunnelHost(1, 8080)});
    loop.settle();
    auto process = spawner->last();
    keeper->stop();
    process->exit(255);
    loop.advance(5s);
    EXPECT_EQ(process->signals, std::vector<int>{SIGTERM});
    EXPECT_TRUE(keeper->hostStates().empty());
    EXPECT_FALSE(process->runningWhenReleased);
}

// Dropping the last reference to the keeper ends its processes on the same 2 s and 4 s timing as
// `stop`.
TEST_F(ConnectionManagerTest, DestroyingTheKeeperEndsItsProcesses) {
    keeper->start({tunnelHost(1, 8080)});
    loop.settle();
    auto process = spawner->last();
    const Date destroyedAt = loop.clock.now();
    keeper.reset();
    EXPECT_EQ(process->signals, std::vector<int>{SIGTERM});
    loop.advance(2s);
    EXPECT_EQ(process->signals, (std::vector<int>{SIGTERM, SIGINT}));
    // At 2 s the SIGINT is sent, but the process is not yet released.
    EXPECT_EQ(process->releasedAt, std::nullopt);
    loop.advance(2s);
    EXPECT_EQ(process->releasedAt, destroyedAt + 4s);
    // Its tasks wake to find it gone and do nothing.
    loop.advance(1min);
    EXPECT_EQ(spawner->attempts.size(), 1u);
}

// Renaming one tunnel host restarts both tunnel hosts. This includes host 1, which was waiting to
// reconnect, and leaves the direct host alone.
TEST_F(ConnectionManagerTest, ChangingATunnelHostRestartsEveryTunnel) {
    const auto one = tunnelHost(1, 8080);
    const auto two = tunnelHost(2, 8081);
    keeper->start({one, two, directHost(3)});
    loop.settle();
    auto oldOne = spawner->attempts[0].process;
    auto oldTwo = spawner->attempts[1].process;
    oldOne->exit(255); // a reconnect wait is under way
    loop.settle();

    auto renamed = two;
    renamed.name = "renamed";
    keeper->update({one, renamed, directHost(3)});
    loop.settle();
    // Four launches means the two first ones plus one new launch per tunnel host. Host 1's pending
    // reconnect adds no fifth.
    ASSERT_EQ(spawner->attempts.size(), 4u);
    EXPECT_EQ(oldTwo->signals, std::vector<int>{SIGTERM});
    EXPECT_EQ(state(1), TunnelState::connecting());
    EXPECT_EQ(state(2), TunnelState::connecting());

    // The old process ends late: the new entries and states are left alone, and no reconnect.
    oldTwo->exit(255);
    loop.advance(1min);
    EXPECT_EQ(spawner->attempts.size(), 4u);
    EXPECT_NE(state(2), TunnelState::degraded("SSH exited (255)"));
}

// Each list changes only non-tunnel hosts or the order, so the single process keeps running with
// no signal and no new launch.
TEST_F(ConnectionManagerTest, ChangesThatDoNotTouchTunnelHostsRestartNothing) {
    const auto one = tunnelHost(1, 8080);
    keeper->start({one, directHost(3)});
    loop.settle();

    auto otherDirect = directHost(3);
    otherDirect.name = "elsewhere";
    const std::vector<std::vector<RemoteHostConfig>> lists{
        {one, otherDirect},                  // a non-tunnel host edited
        {one},                               // removed
        {one, directHost(3), directHost(4)}, // added
        {one, directHost(3), directHost(4)}, // identical
        {directHost(4), one},                // reordered
    };
    for (const auto& hosts : lists) {
        keeper->update(hosts);
        loop.settle();
        EXPECT_EQ(spawner->attempts.size(), 1u);
        EXPECT_TRUE(spawner->last()->signals.empty());
    }

    // Starting again while running keeps only the list: the disabled host is not reconnected.
    auto disabled = one;
    disabled.enabled = false;
    keeper->start({disabled});
    spawner->last()->exit(255);
    loop.advance(1min);
    EXPECT_EQ(spawner->attempts.size(), 1u);
    EXPECT_EQ(state(1), TunnelState::degraded("SSH exited (255)"));
}

TEST_F(ConnectionManagerTest, AChangeStartsAStoppedKeeper) {
    // `update` on a keeper that was never started starts it.
    keeper->update({tunnelHost(1, 8080)});
    loop.settle();
    EXPECT_EQ(spawner->attempts.size(), 1u);
    EXPECT_EQ(state(1), TunnelState::connecting());
}

// An idle host with no tunnel host wakes for nothing: no health pass is waited for until a
// tunnel host is added, and then they run as usual.
TEST_F(ConnectionManagerTest, RunsNoHealthPassWhileNoTunnelHostIsConfigured) {
    // The first list is empty and the second holds only a direct host. Neither should leave any
    // timer armed.
    const std::vector<RemoteHostConfig> lists[] = {{}, {directHost(2)}};
    for (const auto& hosts : lists) {
        keeper->stop();
        // An hour of virtual time lets the previous round's work end, so `pendingSleeps` counts
        // only what this `start` arms.
        loop.advance(1h);
        keeper->start(hosts);
        loop.settle();
        EXPECT_EQ(loop.clock.pendingSleeps(), 0u);
        loop.advance(60s);
        EXPECT_EQ(loop.clock.pendingSleeps(), 0u);
    }
    EXPECT_TRUE(httpProbes.empty());
    // Adding a tunnel host arms the health monitor.
    keeper->update({directHost(2), tunnelHost(1, 8080)});
    loop.settle();
    EXPECT_GT(loop.clock.pendingSleeps(), 0u);
    // Its first pass falls 1.5 s after the update and the next at 5 s.
    loop.advance(1500ms);
    EXPECT_EQ(httpProbes.size(), 1u);
    loop.advance(3500ms);
    EXPECT_EQ(httpProbes.size(), 2u);
    // Taking the last tunnel host away stops the monitor again.
    keeper->update({directHost(2)});
    // The stopped tunnel's own checks (signal, then release) run out first.
    loop.advance(1h);
    loop.advance(1h);
    const auto probes = httpProbes.size();
    // With no tunnel host left no sleep stays armed, and another minute brings no probe.
    EXPECT_EQ(loop.clock.pendingSleeps(), 0u);
    loop.advance(60s);
    EXPECT_EQ(httpProbes.size(), probes);
}

// The HTTP probe takes 2 s of virtual time, so the pass that began at 1.5 s resumes at 3.5 s,
// after `stop`. It must not write a state into the emptied map.
TEST_F(ConnectionManagerTest, AHealthPassThatOutlivesAStopRecordsNothing) {
    httpAlive = true;
    httpDelay = 2s;
    keeper->start({tunnelHost(1, 8080)});
    loop.advance(1500ms); // the first pass is probing now
    ASSERT_EQ(httpProbes.size(), 1u);
    keeper->stop();
    loop.advance(2s);
    EXPECT_TRUE(keeper->hostStates().empty());
}

} // namespace
} // namespace quorlin
