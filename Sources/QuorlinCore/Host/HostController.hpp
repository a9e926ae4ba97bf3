#pragma once

#include "QuorlinCore/Agent/AgentSession.hpp"
#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Async/MainExecutor.hpp"
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Connection/RemotePTYSession.hpp"
#include "QuorlinCore/Crypto/KeyringWorker.hpp"
#include "QuorlinCore/Crypto/PairingIdentity.hpp"
#include "QuorlinCore/Crypto/PairingIdentityStore.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"
#include "QuorlinCore/Crypto/SessionCipher.hpp"
#include "QuorlinCore/Host/OutputCredit.hpp"
#include "QuorlinCore/Host/RequestWorkers.hpp"
#include "QuorlinCore/Host/SessionRoutes.hpp"
#include "QuorlinCore/Messages/NotificationDescriptor.hpp"
#include "QuorlinCore/Messages/PairingRequest.hpp"
#include "QuorlinCore/Messages/QuorlinMessage.hpp"
#include "QuorlinCore/Messages/SessionCreateMessage.hpp"
#include "QuorlinCore/Messages/SessionSummary.hpp"
#include "QuorlinCore/Models/HostSettingsStore.hpp"
#include "QuorlinCore/Models/RelayConfiguration.hpp"
#include "QuorlinCore/Models/RemoteHostConfig.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/StreamID.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"
#include "QuorlinCore/Transport/TransportSessionDelegate.hpp"
#include "QuorlinCore/Transport/TransportState.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace quorlin {

class ConnectionManager;
class ServiceProxy;

// The host engine: owns the current transport session (host role) and the sessions kept while a
// refusal goes out, the pairing state, the registry of running terminal, agent and service
// sessions, the SSH tunnel keeper and the settings. It publishes what the tray shows and is the
// delegate of its transport sessions.
//
// Bound to its main executor: every public member is called there, and every change of the
// published state and every notification happens there. Work that arrives from transport tasks,
// terminal threads, service proxies or the tunnel keeper is posted there, holding the controller
// weakly; only a terminal's input and output skip the hop when nothing waits before them there
// (SessionRoutes), and the main executor is told afterwards. Blocking request work (files, git, statistics)
// runs on a few worker threads, which nothing waits for: stopping drops the queued requests and ends the
// programs still running.
class HostController final : public TransportSessionDelegate,
                             public std::enable_shared_from_this<HostController> {
public:
    // What the controller runs on, and the seams tests replace.
    struct Environment {
        // Where the controller's state lives; must be the executor its members are called on.
        std::shared_ptr<MainExecutor> main;
        // Where transport sessions, service proxies and the tunnel keeper run their tasks; the
        // shared task runtime when empty.
        boost::asio::any_io_executor tasks;
        // The tunnel keeper; when empty, one with the default spawner and prober.
        std::shared_ptr<ConnectionManager> connectionManager;
        // How remote sessions start ssh.
        SshClient sshClient;
        // How local agent sessions find their tools; the default lookup when empty.
        AgentSession::ExecutableResolver agentResolver;
        // The wait before refused sessions stop; the system's sleep when empty.
        Sleep sleep;
        // Threads for blocking request work (files, git, statistics).
        std::size_t requestWorkers = 4;
        // Counts each load and reset of the pairing identity as one keyring activity, from its
        // first keyring call to its last; nothing counts them when empty.
        KeyringWorker::Around keyringActivity;
    };

    // Builds the controller: loads the pairing identity and token (blocking on the keychain; throws
    // the store's error when the keychain fails) and the settings. Starts nothing. Without `bindEndpoint` the
    // live binder is used, fed with `irohSecretKey` or, when that is absent, the host's endpoint key from the
    // keychain.
    static std::shared_ptr<HostController>
    create(std::string name, std::shared_ptr<PairingIdentityStore> pairingStore,
           std::shared_ptr<HostSettingsStore> settingsStore, std::optional<Bytes> irohSecretKey,
           IrohSession::EndpointBinder bindEndpoint, std::chrono::milliseconds relayHandoffGrace,
           Environment environment);

    // As `create`, but returns without waiting for the keychain: the pairing identity and token
    // are read on the controller's keyring worker, and the transport starts once they are known
    // (`start` before then starts everything else). Until then there is no pairing code. When the
    // keychain fails, the transport fails as it does for want of its key (the keyring's line and
    // Retry), and Retry (`restartPairing`) reads again. Nothing joins the worker: a keyring prompt
    // may hold it for minutes, and quitting must not wait for it; it holds the store and reaches
    // the controller only weakly, through the main executor.
    static std::shared_ptr<HostController>
    createLoadingIdentity(std::string name, std::shared_ptr<PairingIdentityStore> pairingStore,
                          std::shared_ptr<HostSettingsStore> settingsStore,
                          std::optional<Bytes> irohSecretKey, IrohSession::EndpointBinder bindEndpoint,
                          std::chrono::milliseconds relayHandoffGrace, Environment environment);

    // Devices that may wait for the user's decision at once.
    static constexpr std::size_t maxPendingDevices = 16;
    // The most direct addresses a pairing code names (the first the transport lists), so that the
    // code always fits a QR code.
    static constexpr std::size_t maxPairingAddresses = 8;
    // The shortest time between two pairing updates sent for changes of address.
    static constexpr std::chrono::seconds pairingUpdateInterval{3};

    ~HostController() override;
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Published state; `onChange` runs after every assignment to any of it.
    const TransportState& connectionState() const { return connectionState_; }
    const TransportDiagnosticSnapshot& transportDiagnostic() const { return transportDiagnostic_; }
    const std::vector<PairingRequest>& pendingDevices() const { return pendingDevices_; }
    const std::vector<SessionSummary>& sessions() const { return sessions_; }
    const std::optional<PairingPayload>& pairingPayload() const { return pairingPayload_; }
    const std::vector<RemoteHostConfig>& remoteHosts() const { return remoteHosts_; }
    const RelayConfiguration& relayConfiguration() const { return relayConfiguration_; }
    const std::optional<Uuid>& focusedSessionID() const { return focusedSessionID_; }
    void setFocusedSessionID(std::optional<Uuid> id);
    bool hasApprovedDevice() const { return hasApprovedDevice_; }
    // The current transport's endpoint has no address a device could reach (the computer has no
    // network); there is then no pairing code.
    bool hasNoNetwork() const { return hasNoNetwork_; }

    const PairingIdentity& identity() const { return identity_; }
    const std::string& sessionToken() const { return sessionToken_; }

    // Called after every assignment to a published field (also when the value is unchanged).
    void setOnChange(std::function<void()> handler) { onChange_ = std::move(handler); }
    // Called for each notification the controller raises.
    void setOnNotification(std::function<void(const NotificationDescriptor&)> handler) {
        onNotification_ = std::move(handler);
    }

    // Starts the tunnels, the first transport session, and sends the host list.
    void start();
    // Ends the tunnels, the transport sessions and every running session, drops the queued file,
    // git and statistics requests and kills the programs those still run. The sessions' programs
    // are hung up and stopped in the background; nothing here waits for them.
    void stop();

    // Pairing: the user's decisions about a device, and the reset that forgets every device.
    // Both take their arguments by value: callers pass ids held in the lists these change.
    void approve(Uuid deviceID);
    void deny(Uuid deviceID, Bytes publicKey);
    // The store's reset runs on the keyring worker after any load still under way; the new code
    // appears once it is stored.
    void resetPairing();

    // Relay: a change is saved (throws the store's error and keeps the old setting when it
    // cannot) and starts a new transport session; an approved, connected device is handed over.
    void setRelay(RelayConfiguration relay);
    // A new transport session with the current setting, after ending any hand-off.
    void restartPairing();
    // Ends the transport session and any hand-off, leaving no session until a restart, also when
    // the pairing identity is still being read.
    void cancelConnectionAttempt();

    // Remote hosts: saving rewrites the settings file (throws the store's error and keeps the
    // old list when it cannot), hands the list to the tunnel keeper and sends the host list.
    void saveRemoteHosts(std::vector<RemoteHostConfig> hosts);
    void removeRemoteHost(const Uuid& id);

    // The session registry. The creates throw why a session could not start (AgentSessionError,
    // PseudoTerminalError, RemotePTYSessionError, ServiceSessionError) and register nothing then.
    Uuid createTerminal(const Uuid& id, std::optional<Uuid> remoteHostID);
    Uuid createAgent(AgentKind kind, const Uuid& id, std::optional<std::filesystem::path> workingDirectory,
                     std::optional<Uuid> remoteHostID);
    Uuid createService(const Uuid& id, const Uuid& remoteHostID);
    // Stops the session (returning at once), forgets it, sends the list and echoes the close.
    void closeSession(const Uuid& id);

    // The working folder of a client's agent request: the folder the text names when it lies in
    // the home folder and exists, else the home folder.
    static std::filesystem::path resolveWorkingDirectory(std::string_view text);
    // The text a device is told when its session could not be created.
    static std::string failureMessage(const std::exception_ptr& failure, const SessionCreateMessage& create);

    // TransportSessionDelegate: each call only copies its arguments and posts the work. The
    // transport sessions are given a stand-in that does the same holding the controller weakly.
    void didChangeState(TransportSession& transport, const TransportState& state) override;
    void didReceive(TransportSession& transport, const QuorlinMessage& message, bool authenticated) override;
    void didReceiveWithOrigin(TransportSession& transport, const QuorlinMessage& message, bool authenticated,
                              const FrameOrigin& origin) override;

private:
    // What the transport sessions call, on their own threads and on terminals' readers (which
    // hold the routes' output lock while a send delivers a session's reports): it holds the
    // controller only weakly and only posts, so such a thread never holds the last reference to
    // the controller, whose end takes the routes' locks.
    class TransportDelegate;

    struct ApprovedDevice {
        Uuid id;
        Bytes publicKey;
    };

    // Where a pending device's answer goes: the session and stream(s) its request came on.
    struct PairingReplyRoute {
        std::shared_ptr<IrohSession> session;
        std::unordered_set<StreamID> streams;
    };

    // One registered session. `serial` tells apart the sessions that held the same id over time,
    // so that a late event of a closed or replaced one touches nothing of its successor.
    struct ActiveSession {
        struct Local {
            std::shared_ptr<AgentSession> session;
            SessionKind kind;
        };
        struct Remote {
            std::shared_ptr<RemotePTYSession> session;
            SessionKind kind;
        };
        struct Service {
            std::shared_ptr<ServiceProxy> proxy;
        };
        // Closes a session's output credit when its entry goes, before the session object does,
        // so that the session's reader never waits for a main executor that lets go of it.
        struct CreditCloser {
            std::shared_ptr<OutputCredit> credit;
            CreditCloser() = default;
            explicit CreditCloser(std::shared_ptr<OutputCredit> c) : credit(std::move(c)) {}
            CreditCloser(CreditCloser&& other) noexcept : credit(std::move(other.credit)) {}
            CreditCloser& operator=(CreditCloser&& other) noexcept {
                close();
                credit = std::move(other.credit);
                return *this;
            }
            ~CreditCloser() { close(); }
            void close() const {
                if (credit)
                    credit->close();
            }
        };

        Uuid id;
        std::uint64_t serial = 0;
        std::variant<Local, Remote, Service> value;
        // Last, so that it is destroyed first.
        CreditCloser credit;

        SessionSummary summary() const;
        bool isRunning() const;
        // Marks a terminal-backed session as stopped by the user and stops it without waiting;
        // stops a service session.
        void stop() const;
        // Holds a session's output (a terminal's reading, a service's WebSocket) back, or lets
        // it flow again.
        void setOutputPaused(bool paused) const;
    };

    std::shared_ptr<TransportSessionDelegate> makeTransportDelegate();
    HostController(PairingIdentityStore::Loaded loaded, std::shared_ptr<PairingIdentityStore> pairingStore,
                   std::shared_ptr<HostSettingsStore> settingsStore, std::optional<Bytes> irohSecretKey,
                   IrohSession::EndpointBinder bindEndpoint, std::chrono::milliseconds relayHandoffGrace,
                   Environment environment);
    void wireTunnelKeeper();
    // The pairing identity's keyring work, run in order on the keyring worker.
    enum class IdentityOperation { load, reset };
    enum class IdentityState { ready, loading, failed };
    // Runs `operation` on the keyring worker; its answer comes to `identityArrived`.
    void requestIdentity(IdentityOperation operation);
    // The answer of request `request`: the identity, or none when the keychain (or anything
    // else on the way) failed. Ignored when a later request superseded it.
    void identityArrived(std::uint64_t request, std::optional<PairingIdentityStore::Loaded> loaded);
    // A transport start waits for the identity: no session runs meanwhile, and the endpoint
    // shows as being prepared.
    void awaitIdentity();
    // Shows the keyring's failure as the endpoint's own key failure is shown: no code, the
    // keyring's line and Retry.
    void publishIdentityFailure();

    // Assigns a published field and announces the change.
    template <class T> void publish(T& field, T value) {
        field = std::move(value);
        if (onChange_)
            onChange_();
    }
    // Runs `work` on the main executor if the controller still exists then.
    void post(std::function<void(HostController&)> work);
    void raise(NotificationDescriptor notification);

    // Transport (HostController.cpp).
    void startTransport();
    // The session itself when it is live (the current one or kept for a hand-off), else none.
    std::shared_ptr<IrohSession> liveSession(const IrohSession* session) const;
    void transportStateChanged(const std::weak_ptr<IrohSession>& session, const TransportState& state);

    // Address changes (HostControllerAddress.cpp).
    void updatePairingPayload(const IrohNodeAddress& nodeAddress);
    // The current session's address, first known or changed: a new pairing code, and a changed
    // one goes to the connected device as a pairing update.
    void localAddressReported(const std::shared_ptr<IrohSession>& session, const IrohNodeAddress& address);
    void noUsableAddressReported(const std::shared_ptr<IrohSession>& session);
    // Sends the connected device the current code unless one went out within the interval; then
    // the latest code goes when the interval ends.
    void sendPairingUpdate(const std::shared_ptr<IrohSession>& session);
    void pairingUpdateIntervalEnded();

    // Relay change and hand-off (HostControllerRelay.cpp).
    void rebindForRelayChange();
    void handOffPairingPayload();
    void scheduleRelayHandoffDeadline();
    void relayHandoffStateChanged(const std::shared_ptr<IrohSession>& session, const TransportState& state);
    void endRelayHandoff();

    // Pairing (HostControllerPairing.cpp).
    void received(const std::weak_ptr<IrohSession>& session, const QuorlinMessage& message,
                  bool authenticated, std::optional<FrameOrigin> origin);
    void handlePairingRequest(const PairingRequest& request, std::optional<PairingReplyRoute> route);
    void answerPairing(const Uuid& deviceID, bool approved, const std::optional<PairingReplyRoute>& route);
    void closeAfterRefusal(std::vector<std::shared_ptr<IrohSession>> sessions);
    // Takes every pending record of the device out of the list; returns where its answer goes.
    std::optional<PairingReplyRoute> forgetPendingDevice(const Uuid& deviceID);
    void setApprovedDevice(std::optional<ApprovedDevice> device);

    // Dispatch, sending and requests (HostControllerDispatch.cpp).
    void handle(const QuorlinMessage& message, bool authenticated);
    // Returns whether a device's stream is now backlogged.
    bool send(const QuorlinMessage& message);
    // A session's output (a terminal or service frame); holds the session's output back while a
    // stream is backlogged.
    void sendOutput(const Uuid& id, const QuorlinMessage& message);
    // Lets held output flow again once no live transport session is backlogged.
    void resumeHeldOutput();
    // A terminal's chunk that took the main executor's road.
    void sendQueuedOutput(const Uuid& id, std::uint64_t serial, const Bytes& chunk);
    // Pauses a terminal whose output found a stream backlogged, until the streams drain.
    void holdOutput(const Uuid& id, std::uint64_t serial);
    // Tells the routes which transport sessions are live now.
    void updateRoutes();
    void broadcastHostList();
    // Works out an answer on a request worker and sends it from the main executor, unless the
    // work was stopped meanwhile.
    void answerInBackground(std::function<QuorlinMessage(const BoundedProcess::StopSignal&)> work);
    void listFiles(std::string path);
    void readFile(std::string path);
    void readGitStatus(std::string path);

    // Session registry (HostControllerSessions.cpp).
    ActiveSession* findSession(const Uuid& id);
    // A terminal (no agent) or an agent, here or on a configured SSH host.
    Uuid createTerminalSession(std::optional<AgentKind> agent, const Uuid& id,
                               std::optional<std::filesystem::path> workingDirectory,
                               std::optional<Uuid> remoteHostID);
    std::uint64_t insertSession(ActiveSession entry);
    void removeSession(const Uuid& id, std::optional<std::uint64_t> serial = std::nullopt);
    // Refuses a create over a session that still runs; a finished one under the id is forgotten.
    void makeRoomFor(const Uuid& id);
    SessionEventSink::EventHandler eventHandler(std::uint64_t serial);
    SessionEventSink::RawOutputHandler outputHandler(const Uuid& id, std::uint64_t serial,
                                                     std::shared_ptr<OutputCredit> credit);
    void handleSessionCreate(const SessionCreateMessage& create);
    void handleAgentEvent(std::uint64_t serial, const AgentEvent& event);
    void refreshSessions();
    void endAllSessions();
    // Stops a session and keeps it until its program has ended and reported it.
    void retire(ActiveSession entry);

    const std::shared_ptr<MainExecutor> main_;
    const boost::asio::any_io_executor tasks_;
    const SshClient sshClient_;
    const AgentSession::ExecutableResolver agentResolver_;
    const Sleep sleep_;
    RequestWorkers requestWorkers_;

    std::function<void()> onChange_;
    std::function<void(const NotificationDescriptor&)> onNotification_;

    // Published.
    TransportState connectionState_ = TransportState::disconnected();
    TransportDiagnosticSnapshot transportDiagnostic_;
    std::vector<PairingRequest> pendingDevices_;
    std::vector<SessionSummary> sessions_;
    std::optional<PairingPayload> pairingPayload_;
    std::vector<RemoteHostConfig> remoteHosts_;
    RelayConfiguration relayConfiguration_ = RelayConfiguration::n0Default();
    std::optional<Uuid> focusedSessionID_;
    bool hasApprovedDevice_ = false;
    bool hasNoNetwork_ = false;

    std::map<Uuid, PairingReplyRoute> pendingReplyRoutes_;
    PairingIdentity identity_;
    std::string sessionToken_;
    // Whether `identity_` is one the keychain holds (before the first load it is a stand-in that
    // is never published), the last request made and what it asked for (Retry repeats a failed
    // one), and whether a transport start waits for the identity.
    IdentityState identityState_ = IdentityState::ready;
    std::uint64_t identityRequest_ = 0;
    IdentityOperation identityOperation_ = IdentityOperation::load;
    bool transportAwaitsIdentity_ = false;
    const std::shared_ptr<KeyringWorker> keyringWorker_;
    IrohSession::EndpointBinder bindEndpoint_;
    const std::shared_ptr<PairingIdentityStore> pairingStore_;
    const std::shared_ptr<HostSettingsStore> settingsStore_;
    std::shared_ptr<IrohSession> transport_;
    std::vector<std::shared_ptr<IrohSession>> relayHandoffTransports_;
    std::vector<std::shared_ptr<IrohSession>> refusingTransports_;
    // The session whose address the pairing code was last made from (HostControllerAddress.cpp).
    std::weak_ptr<IrohSession> addressReportedBy_;
    // The last code sent for a change of address, and the interval that follows it.
    std::optional<PairingPayload> lastPairingUpdate_;
    TaskHandle pairingUpdateWait_;
    bool pairingUpdateHeld_ = false;
    bool pairingUpdatePending_ = false;
    // The session a device was last told to move to.
    std::weak_ptr<IrohSession> relayUpdateTarget_;
    TaskHandle relayHandoffDeadline_;
    const std::chrono::milliseconds relayHandoffGrace_;
    std::optional<SessionCipher> cipher_;
    std::vector<ActiveSession> activeSessions_;
    // Sessions that were closed or replaced and whose programs have not reported their end yet.
    std::map<std::uint64_t, ActiveSession> retiring_;
    std::uint64_t nextSerial_ = 1;
    // Sessions whose output waits for a backlogged stream to drain.
    std::set<Uuid> heldOutput_;
    std::optional<ApprovedDevice> approvedDevice_;
    std::shared_ptr<ConnectionManager> connectionManager_;
    // Shared with the terminals' readers, which may outlive the controller.
    const std::shared_ptr<SessionRoutes> routes_ = std::make_shared<SessionRoutes>();
    // The transport sessions' delegate (a TransportDelegate); they hold it weakly.
    std::shared_ptr<TransportSessionDelegate> transportDelegate_;
};

} // namespace quorlin
