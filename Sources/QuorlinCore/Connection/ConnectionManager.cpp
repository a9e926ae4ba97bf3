/*
 * Keeps one `ssh -N` tunnel process per enabled tunnel host and publishes each host's state
 * through `setState`. `start` connects each enabled tunnel host, and `connect` spawns the process
 * through the spawner. The process's termination callback posts `handleTermination` to the main
 * executor, which marks the host degraded and schedules a reconnect after a doubling wait. A
 * monitor task repeats health passes: it collects targets on the main executor, probes them on the
 * task executor, and records each result back on the main executor. All maps are touched only on
 * the main executor. Tasks hold the keeper weakly, and `generation_` drops results from a run that
 * has since been stopped.
 */
#include "QuorlinCore/Connection/ConnectionManager.hpp"

#include "QuorlinCore/Connection/AgentHealth.hpp"
#include "QuorlinCore/Connection/MainHop.hpp"

#include <algorithm>
#include <utility>

namespace quorlin {

namespace asio = boost::asio;

namespace {

// Rejects 0 and anything above 16 bits, so the later `static_cast<std::uint16_t>` of a checked
// port never truncates.
bool isPort(std::int64_t value) {
    return value >= 1 && value <= 65535;
}

// The tunnel's destination: the host as configured, with the configured user in front unless
// the host already names one.
std::string destination(const SSHSpec& spec) {
    // For example, user "u" and host "h" give "u@h", while host "v@h" stays as it is; a missing or
    // empty user leaves the host unchanged.
    if (!spec.user || spec.user->empty() || spec.host.find('@') != std::string::npos)
        return spec.host;
    return *spec.user + "@" + spec.host;
}

} // namespace

// For example, status 255 gives "SSH exited (255)".
std::string ConnectionManager::exitedText(std::int32_t status) {
    return "SSH exited (" + std::to_string(status) + ")";
}

std::vector<std::string> ConnectionManager::tunnelArguments(const SSHSpec& spec) {
    return {"-N",
            "-o",
            "BatchMode=yes",
            "-o",
            "ServerAliveInterval=30",
            "-o",
            "ExitOnForwardFailure=yes",
            "-L",
            std::to_string(spec.localPort) + ":127.0.0.1:" + std::to_string(spec.remotePort),
            "--",
            destination(spec)};
}

std::shared_ptr<ConnectionManager> ConnectionManager::create(std::shared_ptr<TunnelProcessSpawner> spawner,
                                                             std::shared_ptr<HealthProber> prober,
                                                             Environment environment) {
    // Fills the HTTP probe only when the caller left it empty, so a test can supply its own.
    if (!environment.probeHTTP) {
        environment.probeHTTP = [](std::string url, std::chrono::milliseconds timeout) {
            return AgentHealth::probeHTTP(std::move(url), timeout);
        };
    }
    // The constructor is private and the keeper is always owned by a shared_ptr, because its tasks
    // and callbacks reach it through `weak_from_this`.
    return std::shared_ptr<ConnectionManager>(
        new ConnectionManager(std::move(spawner), std::move(prober), std::move(environment)));
}

ConnectionManager::ConnectionManager(std::shared_ptr<TunnelProcessSpawner> spawner,
                                     std::shared_ptr<HealthProber> prober, Environment environment)
    : spawner_(std::move(spawner)), prober_(std::move(prober)), environment_(std::move(environment)) {}

ConnectionManager::~ConnectionManager() {
    // The keeper's processes must not outlive it: a leftover tunnel would hold its local port
    // and make every later tunnel on that port fail.
    isRunning_ = false;
    monitorTask_.cancel();
    for (auto& [id, task] : reconnectTasks_)
        task.cancel();
    stopAllProcesses();
}

// Each call replaces the host's entry and then notifies, so observers run on every step, including
// the interim connecting state.
void ConnectionManager::setState(const Uuid& hostID, TunnelState state) {
    hostStates_[hostID] = std::move(state);
    if (onStateChange)
        onStateChange();
}

void ConnectionManager::start(std::vector<RemoteHostConfig> hosts) {
    // The list is stored even when the keeper is already running, so later reconnects read the
    // newest configuration through `currentHost`.
    hosts_ = std::move(hosts);
    if (isRunning_)
        return;
    isRunning_ = true;
    // Clears any leftover process and state before connecting. The reconnect waits are kept; only
    // `stop` clears them.
    stopAllProcesses();
    hostStates_.clear();
    const auto tunnels = tunnelHosts(hosts_);
    for (const auto& host : tunnels) {
        if (host.enabled)
            connect(host);
    }
    // With no tunnel host there is nothing to watch, and an idle host should not wake for it;
    // adding one restarts the keeper, which starts the monitor then.
    if (!tunnels.empty())
        startMonitoring();
    if (onStateChange)
        onStateChange();
}

void ConnectionManager::stop() {
    isRunning_ = false;
    // Any health pass that collected before this point now carries an outdated generation, so its
    // results are dropped.
    ++generation_;
    monitorTask_.cancel();
    monitorTask_ = {};
    for (auto& [id, task] : reconnectTasks_)
        task.cancel();
    reconnectTasks_.clear();
    stopAllProcesses();
    hostStates_.clear();
    backoffs_.clear();
    if (onStateChange)
        onStateChange();
}

void ConnectionManager::update(std::vector<RemoteHostConfig> hosts) {
    // The old list is kept only for the comparison; the new list is stored whether or not a
    // restart follows.
    const auto oldHosts = std::exchange(hosts_, std::move(hosts));
    // A change in hosts that use no tunnel restarts nothing. On a stopped keeper, `stop` does no
    // harm and `start` starts it.
    if (tunnelDetailsChanged(oldHosts, hosts_)) {
        stop();
        start(hosts_);
    }
}

std::vector<RemoteHostConfig> ConnectionManager::tunnelHosts(const std::vector<RemoteHostConfig>& hosts) {
    std::vector<RemoteHostConfig> tunnels;
    std::copy_if(hosts.begin(), hosts.end(), std::back_inserter(tunnels),
                 [](const RemoteHostConfig& host) { return host.requiresTunnel(); });
    return tunnels;
}

bool ConnectionManager::tunnelDetailsChanged(const std::vector<RemoteHostConfig>& oldHosts,
                                             const std::vector<RemoteHostConfig>& newHosts) {
    // Keying by id makes the comparison ignore order: swapping two hosts in the list changes
    // nothing, while toggling one host's `enabled` flag restarts every tunnel.
    const auto keyed = [](const std::vector<RemoteHostConfig>& hosts) {
        std::map<Uuid, RemoteHostConfig> byID;
        // A repeated id counts once, as its first host, which is the one a reconnect finds.
        for (auto& host : tunnelHosts(hosts))
            byID.emplace(host.id, std::move(host));
        return byID;
    };
    return keyed(oldHosts) != keyed(newHosts);
}

// The pointer points into `hosts_` and stays valid only until that list is replaced. With
// duplicate ids, the first match wins.
const RemoteHostConfig* ConnectionManager::currentHost(const Uuid& hostID) const {
    const auto it =
        std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& host) { return host.id == hostID; });
    return it == hosts_.end() ? nullptr : &*it;
}

void ConnectionManager::connect(const RemoteHostConfig& host) {
    const Uuid hostID = host.id;
    setState(hostID, TunnelState::connecting());
    const auto spec = host.sshSpec();
    if (!spec) {
        // No reconnect is scheduled here, so the host stays degraded until the next start.
        setState(hostID, TunnelState::degraded(std::string(notATunnelText)));
        return;
    }
    auto process = spawnTunnel(hostID, *spec);
    if (!process) {
        setState(hostID, TunnelState::degraded(std::string(failedToStartText)));
        // A failed spawn retries through the same backoff as a process that exited.
        scheduleReconnect(hostID);
        return;
    }
    // This replaces any entry a health pass found ended. The old process's termination then finds
    // a different pointer and is ignored.
    processes_[hostID] = std::move(process);
    // Gives the new tunnel a first probe after 1.5 seconds instead of waiting for the next monitor
    // pass.
    startHealthPassSoon();
}

std::shared_ptr<TunnelProcess> ConnectionManager::spawnTunnel(const Uuid& hostID, const SSHSpec& spec) {
    // A port that cannot be one is a tunnel that cannot start; ssh would only fail later.
    if (!isPort(spec.localPort) || !isPort(spec.remotePort) || spec.host.empty())
        return nullptr;
    auto arguments = environment_.sshOptions;
    for (auto& argument : tunnelArguments(spec))
        arguments.push_back(std::move(argument));
    // The spawner may call this on another thread, so it only reads the status and posts to the
    // main executor. The captured process keeps its identity for the pointer comparison in
    // `handleTermination`.
    auto onTermination = [weak = weak_from_this(), main = environment_.main,
                          hostID](const std::shared_ptr<TunnelProcess>& process) {
        const std::int32_t status = process->terminationStatus();
        main->post([weak, hostID, status, process] {
            if (auto self = weak.lock())
                self->handleTermination(hostID, status, process.get());
        });
    };
    // A spawner that throws is treated like one that returned null.
    try {
        return spawner_->spawnTunnel(environment_.sshExecutable, arguments, std::move(onTermination));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void ConnectionManager::handleTermination(const Uuid& hostID, std::int32_t status,
                                          const TunnelProcess* ended) {
    // Terminations caused by `stop` or the destructor arrive after `isRunning_` is false and
    // change nothing.
    if (!isRunning_)
        return;
    const auto it = processes_.find(hostID);
    // A process that was stopped or replaced meanwhile says nothing about the current one.
    if (it == processes_.end() || it->second.get() != ended)
        return;
    processes_.erase(it);
    setState(hostID, TunnelState::degraded(exitedText(status)));
    scheduleReconnect(hostID);
}

void ConnectionManager::scheduleReconnect(const Uuid& hostID) {
    if (!isRunning_)
        return;
    // Cancelling first leaves at most one live reconnect per host; the older task still wakes, but
    // it sees its cancellation.
    if (const auto it = reconnectTasks_.find(hostID); it != reconnectTasks_.end())
        it->second.cancel();
    const auto known = backoffs_.find(hostID);
    const std::chrono::seconds wait = known == backoffs_.end() ? firstReconnectWait : known->second;
    // The waits run 1, 2, 4, 8, 16, then min(32, 30) = 30 and stay at 30. A successful connect
    // does not reset them.
    backoffs_[hostID] = std::min(wait * 2, longestReconnectWait);

    auto body = [weak = weak_from_this(), main = environment_.main, sleep = environment_.sleep, hostID,
                 wait](TaskHandle self) -> asio::awaitable<void> {
        co_await sleep(wait);
        // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a
        // co_await expression twice.
        auto reconnect = [weak, hostID, self] {
            // Checked on the main executor after the sleep, so a cancellation made during the wait
            // is seen here.
            if (self.isCancelled())
                return;
            auto keeper = weak.lock();
            if (!keeper || !keeper->isRunning_)
                return;
            const RemoteHostConfig* host = keeper->currentHost(hostID);
            if (!host || !host->enabled)
                return;
            // A copy is needed because `connect` calls `onStateChange`, which may call `update`
            // and replace `hosts_` under the pointer.
            const RemoteHostConfig current = *host;
            keeper->connect(current);
        };
        co_await onMain(main, std::move(reconnect));
    };
    reconnectTasks_[hostID] = spawnTask(environment_.tasks, std::move(body));
}

void ConnectionManager::startHealthPassSoon() {
    auto body = [weak = weak_from_this(), main = environment_.main, sleep = environment_.sleep,
                 prober = prober_, probeHTTP = environment_.probeHTTP](TaskHandle) -> asio::awaitable<void> {
        co_await sleep(firstHealthPassDelay);
        co_await refreshAllHealth(weak, main, prober, probeHTTP);
    };
    spawnTask(environment_.tasks, std::move(body));
}

void ConnectionManager::startMonitoring() {
    // Cancelling the previous monitor first ensures only one loop runs.
    monitorTask_.cancel();
    auto body = [weak = weak_from_this(), main = environment_.main, sleep = environment_.sleep,
                 prober = prober_,
                 probeHTTP = environment_.probeHTTP](TaskHandle self) -> asio::awaitable<void> {
        while (!self.isCancelled()) {
            co_await sleep(healthPassInterval);
            // The loop ends on cancellation or once the keeper is gone; a stopped but still
            // existing keeper yields an empty pass and the loop goes on.
            if (!co_await refreshAllHealth(weak, main, prober, probeHTTP))
                co_return;
        }
    };
    monitorTask_ = spawnTask(environment_.tasks, std::move(body));
}

asio::awaitable<bool> ConnectionManager::refreshAllHealth(std::weak_ptr<ConnectionManager> weak,
                                                          std::shared_ptr<MainExecutor> main,
                                                          std::shared_ptr<HealthProber> prober,
                                                          HTTPProbe probeHTTP) {
    struct Target {
        Uuid hostID;
        std::uint16_t port;
    };
    struct Pass {
        bool keeperExists = false;
        std::uint64_t generation = 0;
        std::vector<Target> targets;
    };
    // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a co_await
    // expression twice.
    auto collect = [weak] {
        Pass result;
        auto self = weak.lock();
        if (!self)
            return result;
        result.keeperExists = true;
        if (!self->isRunning_)
            return result;
        result.generation = self->generation_;
        std::vector<Uuid> ended;
        for (const auto& [hostID, process] : self->processes_) {
            // These processes ended before their termination was handled. Their reconnect starts
            // now, and a later `handleTermination` reschedules it with the next wait.
            if (!process->isRunning())
                ended.push_back(hostID);
        }
        // The entry stays until its termination is handled or a reconnect replaces it.
        for (const auto& hostID : ended)
            self->scheduleReconnect(hostID);
        for (const auto& [hostID, process] : self->processes_) {
            if (!process->isRunning())
                continue;
            // Hosts removed from the list are not probed.
            const RemoteHostConfig* host = self->currentHost(hostID);
            if (!host)
                continue;
            const auto spec = host->sshSpec();
            if (spec && isPort(spec->localPort)) {
                result.targets.push_back({hostID, static_cast<std::uint16_t>(spec->localPort)});
            }
        }
        return result;
    };
    // The targets are a snapshot, so probing never touches the keeper off the main executor.
    const Pass pass = co_await onMain(main, std::move(collect));
    if (!pass.keeperExists)
        co_return false;

    for (const auto& target : pass.targets) {
        std::string url = "http://127.0.0.1:" + std::to_string(target.port) + "/";
        // Targets are probed one after another. With the default prober, a dead tunnel costs up to
        // 4 seconds of HTTP plus 3 seconds of TCP, so two dead tunnels stretch one pass to about
        // 14 seconds before the 5-second sleep.
        bool alive = co_await probeHTTP(std::move(url), httpProbeTimeout);
        if (!alive)
            alive = co_await prober->probeTCP(target.port);
        // Each result is recorded as soon as its probe finishes, so states appear one by one.
        auto record = [weak, target, alive, generation = pass.generation] {
            auto self = weak.lock();
            if (!self)
                return false;
            // A pass that outlived a stop or restart records nothing.
            if (self->isRunning_ && self->generation_ == generation) {
                self->setState(target.hostID, alive ? TunnelState::connected()
                                                    : TunnelState::degraded(std::string(notRespondingText)));
            }
            // Returns true even when nothing was recorded; only a vanished keeper ends the pass
            // early.
            return true;
        };
        if (!co_await onMain(main, std::move(record)))
            co_return false;
    }
    co_return true;
}

void ConnectionManager::stopAllProcesses() {
    for (const auto& entry : processes_) {
        const auto& process = entry.second;
        // Processes that already ended are simply dropped by the `clear` below.
        if (!process->isRunning())
            continue;
        process->terminate();
        // The check keeps its own reference; the keeper forgets the process at once. Letting
        // go of a process that still runs kills it, so the check holds on to it until SIGINT
        // has had its time too.
        auto check = [process, sleep = environment_.sleep](TaskHandle) -> asio::awaitable<void> {
            co_await sleep(interruptDelay);
            if (!process->isRunning())
                co_return;
            process->interrupt();
            co_await sleep(killDelay);
        };
        spawnTask(environment_.tasks, std::move(check));
    }
    // Later terminations of these processes find no entry, or find `isRunning_` false, and are
    // ignored.
    processes_.clear();
}

} // namespace quorlin
