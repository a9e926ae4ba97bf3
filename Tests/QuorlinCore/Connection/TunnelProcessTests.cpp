#include "QuorlinCore/Connection/AgentHealth.hpp"
#include "QuorlinCore/Connection/DefaultHealthProber.hpp"
#include "QuorlinCore/Connection/DefaultTunnelProcessSpawner.hpp"
#include "QuorlinCore/PTY/ChildSpawn.hpp"
#include "QuorlinCore/PTY/ProcessTable.hpp"

#include "Support/SshServer.hpp"
#include "Support/WebTestServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <sys/wait.h>

extern char** environ;

namespace quorlin {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using support::WebTestServer;

// The waits below only end a failed test; a loaded machine may start and end processes late.
constexpr auto processWait = 60s;

// Whether a wait begun at `start` has run out.
bool outOfTime(std::chrono::steady_clock::time_point start) {
    // The difference is taken on the steady clock, so a change to the wall clock cannot end or
    // stretch a wait.
    return std::chrono::steady_clock::now() - start >= processWait;
}

// Collects the termination callbacks of one process.
struct Terminations {
    // Runs on whatever thread delivers the callback; it keeps the status and whether the process
    // still claimed to run at that moment, then wakes every waiter.
    void record(const std::shared_ptr<TunnelProcess>& process) {
        std::lock_guard lock(mutex);
        statuses.push_back(process->terminationStatus());
        stillRunning = process->isRunning();
        changed.notify_all();
    }
    TunnelProcessSpawner::TerminationHandler handler() {
        return [this](const std::shared_ptr<TunnelProcess>& process) { record(process); };
    }
    // True once at least one status is recorded, false on timeout; the predicate also covers a
    // callback that ran before the wait began.
    bool waitForOne(std::chrono::milliseconds timeout = processWait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !statuses.empty(); });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int32_t> statuses;
    bool stillRunning = true;
};

fs::path temporaryFile(const std::string& name) {
    // The pid suffix keeps test processes running in parallel from sharing one file.
    return fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
}

// A missing file reads as an empty string, which the polling loops take to mean not written yet.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(DefaultTunnelProcessSpawner, ReportsTheExitStatusOnce) {
    DefaultTunnelProcessSpawner spawner;
    Terminations ended;
    auto process = spawner.spawnTunnel("/bin/sh", {"-c", "exit 7"}, ended.handler());
    ASSERT_TRUE(ended.waitForOne());
    // The extra 50 ms gives a second callback time to arrive, so the check below catches a status
    // reported twice.
    std::this_thread::sleep_for(50ms);
    // The callback may run on another thread, so the fields are read under the same mutex it
    // writes under.
    std::lock_guard lock(ended.mutex);
    EXPECT_EQ(ended.statuses, std::vector<std::int32_t>{7});
    EXPECT_FALSE(ended.stillRunning);
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationStatus(), 7);
}

TEST(DefaultTunnelProcessSpawner, SignalsReachTheChildAndItsStatusIsTheSignal) {
    DefaultTunnelProcessSpawner spawner;
    // Each case pairs a member-function pointer with the signal it must send; the status reported
    // afterwards is the signal number itself.
    for (const auto& [send, expected] :
         {std::pair{&TunnelProcess::terminate, SIGTERM}, std::pair{&TunnelProcess::interrupt, SIGINT}}) {
        Terminations ended;
        auto process = spawner.spawnTunnel("/bin/sleep", {"30"}, ended.handler());
        EXPECT_TRUE(process->isRunning());
        ((*process).*send)();
        ASSERT_TRUE(ended.waitForOne());
        EXPECT_EQ(process->terminationStatus(), expected);
        // A signal to a child that is gone goes nowhere.
        process->terminate();
    }
}

TEST(DefaultTunnelProcessSpawner, AMissingProgramThrows) {
    DefaultTunnelProcessSpawner spawner;
    // A program that does not exist throws std::system_error instead of returning a process
    // object.
    EXPECT_THROW(spawner.spawnTunnel("/nonexistent/ssh", {}, nullptr), std::system_error);
}

// Starts `sh -c 'echo $$ > file; exec sleep 30'` and returns the process and the pid of the
// sleep, once it runs.
std::pair<std::shared_ptr<TunnelProcess>, std::string> startSleeper(TunnelProcessSpawner& spawner,
                                                                    Terminations& ended) {
    const auto pidFile = temporaryFile("quorlin-child-pid");
    // Removing any stale file first stops a pid left by an earlier run from being read.
    fs::remove(pidFile);
    auto process = spawner.spawnTunnel(
        "/bin/sh", {"-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 30"}, ended.handler());
    std::string pid;
    for (const auto start = std::chrono::steady_clock::now(); !outOfTime(start);) {
        std::this_thread::sleep_for(10ms);
        pid = readFile(pidFile);
        // echo leaves a trailing newline, which substr drops for the /proc path; exec keeps the
        // pid, so once comm reads "sleep\n" the number names the sleep and no longer the shell.
        if (!pid.empty() && readFile("/proc/" + pid.substr(0, pid.size() - 1) + "/comm") == "sleep\n")
            break;
    }
    fs::remove(pidFile);
    // Drops the newline. If the file never appeared, pid stays empty and the callers' ASSERT
    // fails.
    if (!pid.empty())
        pid.pop_back();
    return {process, pid};
}

TEST(DefaultTunnelProcessSpawner, TheChildGetsNullDevicesAndNoOtherDescriptor) {
    // An unread pipe on standard error would fill and freeze a long-lived tunnel mid-write.
    DefaultTunnelProcessSpawner spawner;
    Terminations ended;
    const auto [process, pid] = startSleeper(spawner, ended);
    ASSERT_FALSE(pid.empty());
    // sleep's own start-up briefly opens its libraries and locale files; a descriptor handed
    // down by the spawn would stay, so look until the list settles.
    const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::vector<std::string> descriptors;
    const auto start = std::chrono::steady_clock::now();
    // Lists are read again until they match or time runs out, so a short-lived descriptor from
    // sleep's own start-up does not fail the test.
    for (int attempt = 0; descriptors != expected && !outOfTime(start); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(10ms);
        descriptors.clear();
        std::error_code error;
        // The error_code overloads keep a descriptor that closes mid-scan from throwing; its entry
        // is simply skipped.
        for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", error)) {
            const auto target = fs::read_symlink(entry.path(), error);
            if (!error)
                descriptors.push_back(entry.path().filename().string() + " " + target.string());
        }
        // Sorting removes any dependence on directory order; all three expected names are single
        // digits, so they sort as listed.
        std::sort(descriptors.begin(), descriptors.end());
    }
    EXPECT_EQ(descriptors, expected);
}

TEST(DefaultTunnelProcessSpawner, ReleasingTheProcessEndsTheChild) {
    DefaultTunnelProcessSpawner spawner;
    Terminations ended;
    auto [process, pid] = startSleeper(spawner, ended);
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(fs::exists("/proc/" + pid));
    // Releasing the test's reference is what must kill and reap the child before reset returns.
    process.reset();
    // Killed and reaped before the release returns: not even a zombie is left.
    EXPECT_FALSE(fs::exists("/proc/" + pid));
}

// The process `pid` as it was first seen: a later process under the same number is not it.
struct SeenProcess {
    pid_t pid = 0;
    std::uint64_t startTime = 0;

    // Exited processes that nobody reaped yet count as gone: they hold no port any more.
    bool isAlive() const {
        const auto info = processTable::processInfo(pid);
        // An empty result means the pid is gone, a different start time means the number now
        // belongs to another process, and 'Z' marks an unreaped zombie.
        return info && info->startTime == startTime && info->state != 'Z';
    }
};

// A child process that is killed and reaped when the test ends, however it ends.
struct KilledAtEnd {
    pid_t pid = -1;
    // SIGKILL then waitpid, so a test that returns early through an ASSERT leaves neither a
    // running host nor a zombie.
    ~KilledAtEnd() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(DefaultTunnelProcessSpawner, TunnelsEndWhenTheHostIsKilled) {
    const auto pidFile = temporaryFile("quorlin-stand-in-tunnels");
    fs::remove(pidFile);
    const std::vector<std::string> argv{QUORLIN_TUNNEL_HOST_STAND_IN, pidFile.string()};
    // Builds the null-terminated char* array that posix_spawn needs from argv.
    const CStringArray cArguments(argv);
    KilledAtEnd host;
    ASSERT_EQ(posix_spawn(&host.pid, argv[0].c_str(), nullptr, nullptr, cArguments.data(), environ), 0);

    // The second tunnel is started once the first has written its number.
    std::vector<SeenProcess> tunnels;
    // The file is parsed afresh on every pass; each start time is taken when the pid is first
    // read, or 0 if the process is not found.
    for (const auto start = std::chrono::steady_clock::now(); tunnels.size() < 2 && !outOfTime(start);) {
        std::this_thread::sleep_for(10ms);
        tunnels.clear();
        std::istringstream pids(readFile(pidFile));
        for (pid_t pid; pids >> pid;) {
            const auto info = processTable::processInfo(pid);
            tunnels.push_back({pid, info ? info->startTime : 0});
        }
    }
    fs::remove(pidFile);
    ASSERT_EQ(tunnels.size(), 2u);
    // The number is written before exec, so this waits until the second shell has turned into
    // sleep before it is checked.
    for (const auto start = std::chrono::steady_clock::now();
         readFile("/proc/" + std::to_string(tunnels[1].pid) + "/comm") != "sleep\n" && !outOfTime(start);)
        std::this_thread::sleep_for(10ms);
    // The pause gives a tunnel tied to its starting thread, which has already ended, time to die
    // before the liveness checks.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(tunnels[0].isAlive()) << "the tunnel started from a thread that has ended since";
    EXPECT_TRUE(tunnels[1].isAlive()) << "the tunnel started from the main thread";

    ASSERT_EQ(kill(host.pid, SIGKILL), 0);
    // std::exchange sets host.pid to -1, so KilledAtEnd neither kills nor waits on the reaped host
    // a second time.
    ASSERT_GT(waitpid(std::exchange(host.pid, -1), nullptr, 0), 0);
    for (const auto start = std::chrono::steady_clock::now();
         (tunnels[0].isAlive() || tunnels[1].isAlive()) && !outOfTime(start);)
        std::this_thread::sleep_for(10ms);
    for (const auto& tunnel : tunnels) {
        EXPECT_FALSE(tunnel.isAlive()) << tunnel.pid;
        // Whatever happens, no test leaves a sleeper behind.
        if (tunnel.isAlive())
            kill(tunnel.pid, SIGKILL);
    }
}

// Runs one probe to its end on a context of its own and counts its completions.
template <class Probe> std::pair<bool, int> runProbe(Probe probe) {
    // With a context of its own, run() returns as soon as this one probe and its completion are
    // done.
    asio::io_context context;
    int completions = 0;
    bool result = false;
    // If the probe throws, the handler gets a default false value, so a failure shows as false
    // either way; completions checks the handler ran exactly once.
    asio::co_spawn(context, probe(), [&](std::exception_ptr, bool value) {
        ++completions;
        result = value;
    });
    context.run();
    return {result, completions};
}

TEST(AgentHealth, HTTPStatusesFrom200To499CountAsAlive) {
    WebTestServer server;
    // The cases sit on both sides of each boundary: 199 and 200 at the bottom, 499 and 500 at the
    // top.
    const std::pair<unsigned, bool> cases[] = {{200, true},  {204, true},  {301, true},
                                               {401, true},  {404, true},  {499, true},
                                               {500, false}, {503, false}, {199, false}};
    for (const auto& [status, alive] : cases) {
        // The capture copies this case's status into the handler, so each request is answered with
        // the current case.
        server.setHandler([status = status](const WebTestServer::Request&) {
            WebTestServer::Response response;
            response.status = status;
            // A 204 answer has no body.
            if (status != 204)
                response.body = "status page";
            return response;
        });
        const auto [result, completions] =
            runProbe([&] { return AgentHealth::probeHTTP(server.httpURL("/"), 4000ms); });
        EXPECT_EQ(result, alive) << status;
        EXPECT_EQ(completions, 1);
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/");
}

TEST(AgentHealth, HTTPProbeFailsWithoutAnHTTPAnswer) {
    WebTestServer server;
    for (auto behaviour : {WebTestServer::Behaviour::garbage, WebTestServer::Behaviour::hangUp,
                           WebTestServer::Behaviour::silent}) {
        server.setBehaviour(behaviour);
        const auto started = std::chrono::steady_clock::now();
        const auto [result, completions] =
            runProbe([&] { return AgentHealth::probeHTTP(server.httpURL(), 300ms); });
        EXPECT_FALSE(result);
        EXPECT_EQ(completions, 1);
        // With a 300 ms timeout, even the silent server must give an answer well within 3 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    // A port from freeLoopbackPort on which nothing is started, so the connection is refused.
    const auto closedPort = support::freeLoopbackPort();
    EXPECT_FALSE(runProbe([&] {
                     return AgentHealth::probeHTTP("http://127.0.0.1:" + std::to_string(closedPort) + "/",
                                                   4000ms);
                 }).first);
    // Malformed or non-HTTP addresses must come out false, whether the probe returns false or
    // throws.
    for (const char* unusable : {"", "not a url", "ftp://127.0.0.1/", "http://"}) {
        EXPECT_FALSE(runProbe([&] { return AgentHealth::probeHTTP(unusable, 4000ms); }).first) << unusable;
    }
}

TEST(AgentHealth, TCPProbeTellsAListeningPortFromAClosedOne) {
    WebTestServer server;
    EXPECT_EQ(runProbe([&] { return AgentHealth::probeTCP(server.port(), 3000ms); }), std::pair(true, 1));
    // The default prober is called with no explicit timeout and must also find the port open.
    EXPECT_EQ(runProbe([&] { return DefaultHealthProber().probeTCP(server.port()); }), std::pair(true, 1));
    const auto closedPort = support::freeLoopbackPort();
    EXPECT_EQ(runProbe([&] { return AgentHealth::probeTCP(closedPort, 3000ms); }), std::pair(false, 1));
}

TEST(AgentHealth, ManyProbesRacingTheirDeadlinesEachCompleteOnce) {
    WebTestServer server;
    asio::io_context context;
    int completions = 0;
    for (int i = 0; i < 200; ++i) {
        // Timeouts of 0, 1 and 2 ms make deadlines race the connects; the total of 200 checks that
        // no probe completes twice and none is lost.
        const auto timeout = std::chrono::milliseconds(i % 3);
        asio::co_spawn(context, AgentHealth::probeTCP(server.port(), timeout),
                       [&](std::exception_ptr, bool) { ++completions; });
    }
    context.run();
    EXPECT_EQ(completions, 200);
}

} // namespace
} // namespace quorlin
