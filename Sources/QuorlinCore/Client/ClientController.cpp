/*
 * Builds the companion controller, decides where its endpoint key comes from, and turns the app's
 * calls into outgoing messages. Each request checks isDemo_ first: in the demo, answers come at
 * once from demo content and nothing is sent. Otherwise the file and git queries clear their old
 * answer, raise their pending flag and clear lastFailure_ before sending, and the answer arrives
 * later. Transport reports are copied and posted to the main executor, holding the controller and
 * the session weakly, and are acted on only while that session is still transport_.
 */
#include "QuorlinCore/Client/ClientController.hpp"

#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Client/DemoMode/DemoContent.hpp"
#include "QuorlinCore/Crypto/IrohIdentity.hpp"
#include "QuorlinCore/Crypto/SystemKeychain.hpp"

#include <utility>

namespace quorlin {
namespace {

// A given key wins and is captured by value into the binder; otherwise the keychain (the system
// one when none is injected) is only captured here, and endpointKey runs when the binder calls the
// lambda.
IrohSession::EndpointBinder defaultBinder(std::optional<Bytes> irohSecretKey,
                                          std::shared_ptr<KeychainBacking> keychain) {
    if (irohSecretKey)
        return IrohSession::liveBinder([key = std::move(*irohSecretKey)] { return key; });
    if (!keychain)
        keychain = std::make_shared<SystemKeychain>();
    return IrohSession::liveBinder([keychain] { return ClientController::endpointKey(*keychain); });
}

} // namespace

std::shared_ptr<ClientController> ClientController::create(std::string name,
                                                           std::optional<Bytes> irohSecretKey,
                                                           IrohSession::EndpointBinder bindEndpoint,
                                                           Environment environment) {
    // Plain new, since std::make_shared cannot reach the private constructor; the controller must
    // be owned by a shared_ptr, or weak_from_this in post holds nothing and all posted work is
    // skipped.
    return std::shared_ptr<ClientController>(new ClientController(
        std::move(name), std::move(irohSecretKey), std::move(bindEndpoint), std::move(environment)));
}

// Empty seams fall back to the system defaults. transportDiagnostic_ calls clock_() while being
// built, which works only because clock_ is declared, and so initialised, before it;
// environment.keychain is still unmoved when bindEndpoint_ takes it.
ClientController::ClientController(std::string name, std::optional<Bytes> irohSecretKey,
                                   IrohSession::EndpointBinder bindEndpoint, Environment environment)
    : main_(std::move(environment.main)),
      tasks_(environment.tasks ? environment.tasks : TaskRuntime::shared().executor()),
      clock_(environment.clock ? std::move(environment.clock) : systemClock()),
      sleep_(environment.sleep ? std::move(environment.sleep) : systemSleep()),
      transportDiagnostic_(TransportDiagnosticSnapshot::initial(ConfiguredRelayPosture::n0Default,
                                                                TransportAdvertisedCapabilities::none(),
                                                                std::nullopt, clock_(), Uuid::random())),
      identity_(Uuid::random(), std::move(name)),
      bindEndpoint_(bindEndpoint ? std::move(bindEndpoint)
                                 : defaultBinder(std::move(irohSecretKey), std::move(environment.keychain))) {
}

ClientController::~ClientController() {
    if (transport_)
        transport_->stop();
}

Bytes ClientController::endpointKey(KeychainBacking& keychain) {
    const auto service = IrohIdentity::service;
    const std::string_view account = rawValue(IrohIdentity::Role::client);
    std::optional<Bytes> stored;
    try {
        stored = keychain.lookup(service, account);
    } catch (...) {
        // A keyring that could not be read may still hold a good key: leave it for a later run.
        return IrohIdentity::newSecretKey();
    }
    // Only an item of exactly keySize bytes is used; an item of any other length is left in place,
    // and every call then returns a different fresh key.
    if (stored) {
        if (stored->size() == IrohIdentity::keySize)
            return std::move(*stored);
        return IrohIdentity::newSecretKey(); // a damaged item stays for the user to see
    }
    // Stored only when no item exists, so later calls read this same key back.
    auto key = IrohIdentity::newSecretKey();
    try {
        keychain.write(key, service, account);
    } catch (...) {
        return IrohIdentity::newSecretKey();
    }
    return key;
}

// Because the controller is held weakly, work still queued when the controller is destroyed is
// skipped instead of touching freed memory.
void ClientController::post(std::function<void(ClientController&)> work) {
    main_->post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

// Compares pointers: a session that has expired, or one replaced since it reported, yields nullptr
// even while it is still alive.
std::shared_ptr<IrohSession> ClientController::current(const std::weak_ptr<IrohSession>& session) const {
    auto reporting = session.lock();
    return reporting && reporting == transport_ ? reporting : nullptr;
}

void ClientController::send(const QuorlinMessage& message) {
    if (!transport_)
        return;
    try {
        transport_->send(message);
    } catch (...) {
        // Fire and forget: a message that cannot go is dropped.
    }
}

void ClientController::emit(const AgentEvent& event) {
    if (onAgentEvent_)
        onAgentEvent_(event);
}

void ClientController::didChangeState(TransportSession& transport, const TransportState& state) {
    auto* session = dynamic_cast<IrohSession*>(&transport);
    if (session == nullptr)
        return;
    // The state is copied and the session held weakly, so a queued report neither dangles nor
    // keeps a stopped session alive.
    post([weak = session->weak_from_this(), state](ClientController& self) {
        if (self.current(weak))
            self.transportStateChanged(state);
    });
}

void ClientController::didReceive(TransportSession& transport, const QuorlinMessage& message,
                                  bool authenticated) {
    auto* session = dynamic_cast<IrohSession*>(&transport);
    if (session == nullptr)
        return;
    post([weak = session->weak_from_this(), message, authenticated](ClientController& self) {
        if (self.current(weak))
            self.handle(message, authenticated);
    });
}

std::optional<Uuid> ClientController::requestSession(SessionKind kind, std::optional<AgentKind> agent,
                                                     std::optional<Uuid> remoteHostID) {
    if (isDemo_) {
        demoCreateSession(kind);
        return std::nullopt;
    }
    // The id is made here so the caller can match the host's later messages; until
    // hostHomeDirectory_ is known, the request carries an empty directory.
    const auto id = Uuid::random();
    publish(lastFailure_, std::optional<RequestFailure>());
    send(QuorlinMessage::sessionCreate({id, kind, agent, hostHomeDirectory_.value_or(""), remoteHostID}));
    return id;
}

void ClientController::closeSession(const Uuid& id) {
    if (!isDemo_)
        send(QuorlinMessage::sessionClose({id}));
    // The session is dropped locally in every case, in the demo too and when there is no
    // transport.
    removeSession(id);
}

void ClientController::sendInput(const Uuid& sessionID, std::string_view text) {
    if (isDemo_) {
        demoEcho(sessionID, text);
        return;
    }
    send(QuorlinMessage::terminalFrame({sessionID, toBytes(text)}));
}

void ClientController::sendTerminalSize(const Uuid& sessionID, int columns, int rows) {
    if (isDemo_ || columns <= 0 || rows <= 0)
        return;
    send(QuorlinMessage::terminalResize({sessionID, columns, rows}));
}

void ClientController::sendServiceInput(const Uuid& sessionID, std::string_view text) {
    if (isDemo_)
        return;
    send(QuorlinMessage::serviceInput({sessionID, std::string(text)}));
}

void ClientController::requestFileList(const std::string& path) {
    if (isDemo_) {
        publish(fileList_, std::optional(demo::folderListing(path)));
        return;
    }
    // Each publish fires onChange, so views see three changes before the message goes: the old
    // listing gone, loading on and any failure cleared.
    publish(fileList_, std::optional<FileList>());
    publish(pendingFileList_, true);
    publish(lastFailure_, std::optional<RequestFailure>());
    send(QuorlinMessage::fileListRequest({path}));
}

void ClientController::requestFileRead(const std::string& path) {
    if (isDemo_) {
        publish(fileContents_, std::optional(demo::fileContents(path)));
        return;
    }
    publish(fileContents_, std::optional<FileFrame>());
    publish(pendingFileRead_, true);
    publish(lastFailure_, std::optional<RequestFailure>());
    send(QuorlinMessage::fileReadRequest({path}));
}

void ClientController::requestGitStatus(const std::string& path) {
    if (isDemo_) {
        publish(gitStatus_, std::optional(demo::repositoryStatus(path)));
        return;
    }
    publish(gitStatus_, std::optional<GitStatus>());
    publish(pendingGitStatus_, true);
    publish(lastFailure_, std::optional<RequestFailure>());
    send(QuorlinMessage::gitStatusRequest({path}));
}

void ClientController::requestSystemStats() {
    if (isDemo_) {
        publish(systemStats_, std::optional(demo::systemFigures()));
        return;
    }
    // No pending flag and no clearing here: the previous figures stay published until new ones
    // arrive.
    send(QuorlinMessage::systemStatsRequest());
}

void ClientController::clearFailure() {
    publish(lastFailure_, std::optional<RequestFailure>());
}

std::vector<AgentLaunchChoice> ClientController::agentLaunchChoices() const {
    // The demo offers one choice with no agent kind; otherwise there is one choice per entry of
    // allAgentKinds, in that order.
    if (isDemo_)
        return {AgentLaunchChoice{std::nullopt, std::string(demo::agentTitle)}};
    std::vector<AgentLaunchChoice> choices;
    for (const auto kind : allAgentKinds)
        choices.push_back({kind, std::string(displayName(kind))});
    return choices;
}

} // namespace quorlin
