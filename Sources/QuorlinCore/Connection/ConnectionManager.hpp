#pragma once

#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Async/MainExecutor.hpp"
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Connection/HealthProber.hpp"
#include "QuorlinCore/Connection/TunnelProcessSpawner.hpp"
#include "QuorlinCore/Models/RemoteHostConfig.hpp"
#include "QuorlinCore/Models/TunnelState.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin {

// Keeps one SSH tunnel open for every enabled remote host whose connection is a tunnel kind: an
// `ssh -N` child that forwards a local port of this machine to a port on the remote machine's
// loopback address. Publishes one TunnelState per such host, probes every tunnel every 5
// seconds (HTTP first, then TCP), and restarts a tunnel whose process ended after a wait that
// grows with each failure (1, 2, 4, 8, 16, then 30 seconds; only a stop resets it).
//
// Bound to the main executor: every public member is called there, and every change of state
// and every `onStateChange` call happens there. Its tasks wait and probe on the task executor
// and hold the keeper weakly. Its processes end when it stops and when it is destroyed: a
// stopped process is released only once it has ended or had its time after SIGINT, and a
// process released while it still runs is killed.
class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    static inline const std::filesystem::path sshExecutableURL{"/usr/bin/ssh"};

    // The texts of the degraded states.
    static constexpr std::string_view notATunnelText = "Host does not use SSH tunnel";
    static constexpr std::string_view failedToStartText = "Failed to start tunnel";
    static constexpr std::string_view notRespondingText = "Agent not responding";
    // "SSH exited (" + status + ")".
    static std::string exitedText(std::int32_t status);

    static constexpr std::chrono::milliseconds firstHealthPassDelay{1500};
    static constexpr std::chrono::seconds healthPassInterval{5};
    static constexpr std::chrono::milliseconds httpProbeTimeout{4000};
    static constexpr std::chrono::seconds firstReconnectWait{1};
    static constexpr std::chrono::seconds longestReconnectWait{30};
    // Between SIGTERM and SIGINT to a process that is being stopped.
    static constexpr std::chrono::seconds interruptDelay{2};
    // Between SIGINT and the release of a stopped process that still runs, which kills it.
    static constexpr std::chrono::seconds killDelay{2};

    using HTTPProbe =
        std::function<boost::asio::awaitable<bool>(std::string url, std::chrono::milliseconds timeout)>;

    // What the keeper runs on, and the seams for tests.
    struct Environment {
        // Where its state lives; must be the executor its members are called on.
        std::shared_ptr<MainExecutor> main;
        // Where its tasks wait and probe; must outlive the keeper.
        boost::asio::any_io_executor tasks;
        Sleep sleep = systemSleep();
        std::filesystem::path sshExecutable = sshExecutableURL;
        // Put in front of the tunnel's own arguments; none in the host.
        std::vector<std::string> sshOptions;
        // The first probe of each tunnel; AgentHealth::probeHTTP unless replaced.
        HTTPProbe probeHTTP;
    };

    static std::shared_ptr<ConnectionManager> create(std::shared_ptr<TunnelProcessSpawner> spawner,
                                                     std::shared_ptr<HealthProber> prober,
                                                     Environment environment);

    // Ends every tunnel process (SIGTERM, SIGINT 2 seconds later, a kill 2 seconds after that)
    // and every task.
    ~ConnectionManager();

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // The state of each tunnel host tried since the last start; other hosts have no entry.
    const std::map<Uuid, TunnelState>& hostStates() const { return hostStates_; }

    // Called after every change of `hostStates`.
    std::function<void()> onStateChange;

    // Starts the keeper with `hosts`: a tunnel for every enabled tunnel host and, when there is
    // any tunnel host, the health monitor. On a running keeper only the list is kept.
    void start(std::vector<RemoteHostConfig> hosts);

    // Ends every tunnel and clears all state, the reconnect waits included.
    void stop();

    // Keeps the new list; restarts every tunnel (starting a stopped keeper) when any tunnel host
    // was added, removed or changed in any field.
    void update(std::vector<RemoteHostConfig> hosts);

    // The arguments of the `ssh` that forwards `spec`'s local port, in order.
    static std::vector<std::string> tunnelArguments(const SSHSpec& spec);

private:
    ConnectionManager(std::shared_ptr<TunnelProcessSpawner> spawner, std::shared_ptr<HealthProber> prober,
                      Environment environment);

    void setState(const Uuid& hostID, TunnelState state);
    void connect(const RemoteHostConfig& host);
    std::shared_ptr<TunnelProcess> spawnTunnel(const Uuid& hostID, const SSHSpec& spec);
    void handleTermination(const Uuid& hostID, std::int32_t status, const TunnelProcess* ended);
    void scheduleReconnect(const Uuid& hostID);
    const RemoteHostConfig* currentHost(const Uuid& hostID) const;
    void startMonitoring();
    // One health pass; false when the keeper no longer exists.
    static boost::asio::awaitable<bool> refreshAllHealth(std::weak_ptr<ConnectionManager> weak,
                                                         std::shared_ptr<MainExecutor> main,
                                                         std::shared_ptr<HealthProber> prober,
                                                         HTTPProbe probeHTTP);
    void startHealthPassSoon();
    void stopAllProcesses();
    static std::vector<RemoteHostConfig> tunnelHosts(const std::vector<RemoteHostConfig>& hosts);
    static bool tunnelDetailsChanged(const std::vector<RemoteHostConfig>& oldHosts,
                                     const std::vector<RemoteHostConfig>& newHosts);

    std::map<Uuid, TunnelState> hostStates_;
    std::map<Uuid, std::shared_ptr<TunnelProcess>> processes_;
    std::map<Uuid, std::chrono::seconds> backoffs_;
    std::map<Uuid, TaskHandle> reconnectTasks_;
    TaskHandle monitorTask_;
    std::vector<RemoteHostConfig> hosts_;
    bool isRunning_ = false;
    // Advanced by every stop, so that a health pass of an earlier run records nothing.
    std::uint64_t generation_ = 0;
    const std::shared_ptr<TunnelProcessSpawner> spawner_;
    const std::shared_ptr<HealthProber> prober_;
    const Environment environment_;
};

} // namespace quorlin
