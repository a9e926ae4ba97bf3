#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Agent/AgentLaunchChoice.hpp"
#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Async/MainExecutor.hpp"
#include "QuorlinCore/Client/ServiceViewState.hpp"
#include "QuorlinCore/Client/TerminalBuffer.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Crypto/KeychainBacking.hpp"
#include "QuorlinCore/Crypto/PairingIdentity.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"
#include "QuorlinCore/Crypto/SessionCipher.hpp"
#include "QuorlinCore/Messages/QuorlinMessage.hpp"
#include "QuorlinCore/Messages/SessionKind.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"
#include "QuorlinCore/Transport/TransportSessionDelegate.hpp"
#include "QuorlinCore/Transport/TransportState.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin {

// The companion side of the protocol: pairs with one host from its pairing payload, keeps one
// client-role transport session to it, sends it requests and folds what it sends back into
// published state for the app's views. Also plays a self-contained demo that needs no host.
//
// Bound to its main executor: every public member is called there, and every change of the
// published state happens there. Reports of the transport session (states, messages,
// diagnostics) are posted there, holding the controller weakly, and are dropped unless they come
// from the current session: a replaced session may still report after it was stopped.
class ClientController final : public TransportSessionDelegate,
                               public std::enable_shared_from_this<ClientController> {
public:
    // What the controller runs on, and the seams tests replace.
    struct Environment {
        // Where the controller's state lives; must be the executor its members are called on.
        std::shared_ptr<MainExecutor> main;
        // Where transport sessions and the demo's line streams run; the shared task runtime when
        // empty.
        boost::asio::any_io_executor tasks;
        // Time stamps of the diagnostics; the system clock when empty.
        Clock clock;
        // The transport's retry waits and the demo's line steps; the system's sleep when empty.
        Sleep sleep;
        // Holds the endpoint key when neither a key nor a binder is given; the user's keyring
        // when empty.
        std::shared_ptr<KeychainBacking> keychain;
    };

    // Makes a new device identity named `name`; starts nothing and reads no keychain. Endpoints
    // are bound by `bindEndpoint`, or else by the live binder with `irohSecretKey`, or else
    // with the key kept in the keychain (read at the first binding; see endpointKey()).
    static std::shared_ptr<ClientController> create(std::string name, std::optional<Bytes> irohSecretKey,
                                                    IrohSession::EndpointBinder bindEndpoint,
                                                    Environment environment);

    // The endpoint key of a client: the stored 32-byte item of the client role, or a new one
    // stored there when there is none. Never fails for the keychain's sake: when the item cannot
    // be read, holds another length, or the new key cannot be stored, a fresh unstored key is
    // returned and the item is left as it is.
    static Bytes endpointKey(KeychainBacking& keychain);

    // Stops the transport session, so that it does not dial on for nobody.
    ~ClientController() override;
    ClientController(const ClientController&) = delete;
    ClientController& operator=(const ClientController&) = delete;

    // Published state; `onChange` runs after every assignment to any of it.
    const TransportState& connectionState() const { return connectionState_; }
    const TransportDiagnosticSnapshot& transportDiagnostic() const { return transportDiagnostic_; }
    const std::vector<SessionSummary>& sessions() const { return sessions_; }
    const std::vector<HostStateSummary>& remoteHosts() const { return remoteHosts_; }
    const std::map<Uuid, TerminalBuffer>& terminalOutput() const { return terminalOutput_; }
    const std::map<Uuid, ServiceViewState>& serviceContent() const { return serviceContent_; }
    bool isDemo() const { return isDemo_; }
    const std::optional<SystemStats>& systemStats() const { return systemStats_; }
    const std::optional<FileList>& fileList() const { return fileList_; }
    const std::optional<FileFrame>& fileContents() const { return fileContents_; }
    const std::optional<GitStatus>& gitStatus() const { return gitStatus_; }
    const std::optional<RequestFailure>& lastFailure() const { return lastFailure_; }
    bool pendingFileList() const { return pendingFileList_; }
    bool pendingFileRead() const { return pendingFileRead_; }
    bool pendingGitStatus() const { return pendingGitStatus_; }
    bool hostDeclinedPairing() const { return hostDeclinedPairing_; }

    // Not published.
    const std::optional<std::string>& hostHomeDirectory() const { return hostHomeDirectory_; }
    const PairingIdentity& identity() const { return identity_; }
    const std::optional<PairingPayload>& pairedHost() const { return pairedHost_; }

    // Called after every assignment to a published field (also when the value is unchanged).
    void setOnChange(std::function<void()> handler) { onChange_ = std::move(handler); }
    // Called for each agent event, from the host or from the demo.
    void setOnAgentEvent(std::function<void(const AgentEvent&)> handler) {
        onAgentEvent_ = std::move(handler);
    }
    // Called after a pairing update from the host was followed, with the new payload to keep.
    void setOnPairingUpdated(std::function<void(const PairingPayload&)> handler) {
        onPairingUpdated_ = std::move(handler);
    }

    // Pairs with the payload's host, replacing any connection. Throws the cipher's error when the
    // payload's key is unusable (the connection then stays as it was).
    void pair(const PairingPayload& payload);
    // Pairs again with the stored host; throws PairingError(invalidQR) when there is none.
    void retryConnection();
    // Stops the transport; the pairing stays for retryConnection().
    void cancelConnectionAttempt();
    // Stops the transport and forgets the pairing.
    void disconnect();

    // Sessions and input. requestSession returns the new session's id (none in the demo).
    std::optional<Uuid> requestSession(SessionKind kind, std::optional<AgentKind> agent,
                                       std::optional<Uuid> remoteHostID);
    void closeSession(const Uuid& id);
    void sendInput(const Uuid& sessionID, std::string_view text);
    void sendTerminalSize(const Uuid& sessionID, int columns, int rows);
    void sendServiceInput(const Uuid& sessionID, std::string_view text);
    // What the app may offer in its launch menu.
    std::vector<AgentLaunchChoice> agentLaunchChoices() const;

    // Queries; their answers arrive later as published state.
    void requestSystemStats();
    void requestFileList(const std::string& path);
    void requestFileRead(const std::string& path);
    void requestGitStatus(const std::string& path);
    void clearFailure();

    // Fills the state with a simulated host and sends nothing from then on; once only.
    void startDemo();

    // TransportSessionDelegate: each call only copies its arguments and posts the work.
    void didChangeState(TransportSession& transport, const TransportState& state) override;
    void didReceive(TransportSession& transport, const QuorlinMessage& message, bool authenticated) override;

private:
    ClientController(std::string name, std::optional<Bytes> irohSecretKey,
                     IrohSession::EndpointBinder bindEndpoint, Environment environment);

    // Assigns a published field and announces the change.
    template <class T> void publish(T& field, T value) {
        field = std::move(value);
        changed();
    }
    void changed() {
        if (onChange_)
            onChange_();
    }
    // Runs `work` on the main executor if the controller still exists then.
    void post(std::function<void(ClientController&)> work);
    // The session itself when it is the current transport, else none.
    std::shared_ptr<IrohSession> current(const std::weak_ptr<IrohSession>& session) const;
    void send(const QuorlinMessage& message);
    void emit(const AgentEvent& event);

    // Pairing and connection (ClientControllerPairing.cpp).
    // Stops and releases the transport, if any, and publishes its final (cancelled) snapshot.
    void stopTransport();
    void transportStateChanged(const TransportState& state);
    void sendPairingRequestIfNeeded();
    void handlePairingResponse(const PairingResponse& response, bool authenticated);
    void followPairingUpdate(const PairingPayload& payload);
    void publishConfigurationFailure();
    // The current snapshot turned into a failure of `code` with `detail`, as of now.
    TransportDiagnosticSnapshot failedSnapshot(TransportFailureCode code, std::string_view detail) const;

    // Incoming messages (ClientControllerMessages.cpp).
    void handle(const QuorlinMessage& message, bool authenticated);
    void removeSession(const Uuid& id);
    void discardBuffers(const Uuid& id);
    void learnHostPath(const std::string& path);
    void handleRequestFailure(const RequestFailure& failure);
    void appendOutput(const Uuid& id, ByteView bytes);

    // Demo (ClientControllerDemo.cpp).
    void streamTerminalIntro(const Uuid& id);
    void streamAgentIntro(const Uuid& id);
    void streamLines(std::vector<std::string_view> lines, const Uuid& id, std::chrono::nanoseconds step,
                     std::function<void(ClientController&)> completion);
    void demoEcho(const Uuid& sessionID, std::string_view text);
    void demoCreateSession(SessionKind kind);

    const std::shared_ptr<MainExecutor> main_;
    const boost::asio::any_io_executor tasks_;
    const Clock clock_;
    const Sleep sleep_;

    std::function<void()> onChange_;
    std::function<void(const AgentEvent&)> onAgentEvent_;
    std::function<void(const PairingPayload&)> onPairingUpdated_;

    // Published.
    TransportState connectionState_ = TransportState::disconnected();
    TransportDiagnosticSnapshot transportDiagnostic_;
    std::vector<SessionSummary> sessions_;
    std::vector<HostStateSummary> remoteHosts_;
    std::map<Uuid, TerminalBuffer> terminalOutput_;
    std::map<Uuid, ServiceViewState> serviceContent_;
    bool isDemo_ = false;
    std::optional<SystemStats> systemStats_;
    std::optional<FileList> fileList_;
    std::optional<FileFrame> fileContents_;
    std::optional<GitStatus> gitStatus_;
    std::optional<RequestFailure> lastFailure_;
    bool pendingFileList_ = false;
    bool pendingFileRead_ = false;
    bool pendingGitStatus_ = false;
    bool hostDeclinedPairing_ = false;

    std::optional<std::string> hostHomeDirectory_;
    const PairingIdentity identity_;
    const IrohSession::EndpointBinder bindEndpoint_;
    std::shared_ptr<IrohSession> transport_;
    std::optional<SessionCipher> cipher_;
    std::optional<PairingPayload> pairedHost_;
    bool sentPairingRequest_ = false;
};

} // namespace quorlin
