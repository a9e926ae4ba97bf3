/*
 * Runs the host side: it keeps the pairing identity, drives one current transport session and
 * publishes its diagnostic and connection state, and keeps the tunnel keeper's host list
 * broadcast. The identity comes from the pairing store, either synchronously in create or through
 * requestIdentity on the keyring worker, whose answers come back to the main executor as
 * identityArrived. startTransport begins a session only once the identity is ready; otherwise it
 * parks in awaitIdentity until an answer arrives. Every session callback and every keeper callback
 * hops to the main executor through weak pointers, so state is touched only there and a destroyed
 * controller simply drops late work.
 */
#include "QuorlinCore/Host/HostController.hpp"

#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Connection/ConnectionManager.hpp"
#include "QuorlinCore/Connection/DefaultHealthProber.hpp"
#include "QuorlinCore/Connection/DefaultTunnelProcessSpawner.hpp"
#include "QuorlinCore/Crypto/IrohIdentity.hpp"
#include "QuorlinCore/Host/HostTexts.hpp"
#include "QuorlinCore/Models/HostSettings.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

#include <algorithm>
#include <utility>

namespace quorlin {
namespace {

// The diagnostic shown before any session has reported: n0Default posture whatever relay the
// settings name, no capabilities, no earlier successful connection, the current time and a fresh
// id.
TransportDiagnosticSnapshot freshSnapshot() {
    return TransportDiagnosticSnapshot::initial(ConfiguredRelayPosture::n0Default,
                                                TransportAdvertisedCapabilities::none(), std::nullopt,
                                                systemClock()(), Uuid::random());
}

// With a given key, the binder's lambda hands back that same key each time it is asked; without
// one, the lambda loads or creates the host-role key through IrohIdentity whenever the binder
// calls it.
IrohSession::EndpointBinder defaultBinder(std::optional<Bytes> irohSecretKey) {
    if (irohSecretKey)
        return IrohSession::liveBinder([key = std::move(*irohSecretKey)] { return key; });
    return IrohSession::liveBinder(
        [] { return IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host); });
}

} // namespace

// Loads or creates the identity on the calling thread before construction, so this blocks on the
// store, and anything loadOrCreate throws reaches the caller.
std::shared_ptr<HostController>
HostController::create(std::string name, std::shared_ptr<PairingIdentityStore> pairingStore,
                       std::shared_ptr<HostSettingsStore> settingsStore, std::optional<Bytes> irohSecretKey,
                       IrohSession::EndpointBinder bindEndpoint, std::chrono::milliseconds relayHandoffGrace,
                       Environment environment) {
    auto loaded = pairingStore->loadOrCreate(name);
    std::shared_ptr<HostController> controller(new HostController(
        std::move(loaded), std::move(pairingStore), std::move(settingsStore), std::move(irohSecretKey),
        std::move(bindEndpoint), relayHandoffGrace, std::move(environment)));
    // Both hooks capture weak_from_this, which only works once the shared_ptr owns the object, so
    // they follow construction rather than living in the constructor.
    controller->transportDelegate_ = controller->makeTransportDelegate();
    controller->wireTunnelKeeper();
    return controller;
}

std::shared_ptr<HostController>
HostController::createLoadingIdentity(std::string name, std::shared_ptr<PairingIdentityStore> pairingStore,
                                      std::shared_ptr<HostSettingsStore> settingsStore,
                                      std::optional<Bytes> irohSecretKey,
                                      IrohSession::EndpointBinder bindEndpoint,
                                      std::chrono::milliseconds relayHandoffGrace, Environment environment) {
    // The stand-in is never published: no transport starts before the stored identity is known.
    PairingIdentityStore::Loaded standIn{PairingIdentity(Uuid::random(), std::move(name)), std::string()};
    // Returns at once with a random id and an empty session token; the keyring's answer replaces
    // both in identityArrived.
    std::shared_ptr<HostController> controller(new HostController(
        std::move(standIn), std::move(pairingStore), std::move(settingsStore), std::move(irohSecretKey),
        std::move(bindEndpoint), relayHandoffGrace, std::move(environment)));
    controller->transportDelegate_ = controller->makeTransportDelegate();
    controller->wireTunnelKeeper();
    // Issued after the wiring, so a transport started meanwhile already has its delegate and the
    // answer finds a controller to reach.
    controller->requestIdentity(IdentityOperation::load);
    return controller;
}

// Each call takes a new request number; identityArrived ignores any answer whose number is not the
// latest, so a load still pending when a reset is asked (numbers 2 then 3) cannot overwrite the
// reset's identity.
void HostController::requestIdentity(IdentityOperation operation) {
    const auto request = ++identityRequest_;
    identityState_ = IdentityState::loading;
    identityOperation_ = operation;
    // The executor is held weakly: once the program lets go of it, nobody waits for the answer.
    auto job = [store = pairingStore_, name = identity_.name(), operation, request, weak = weak_from_this(),
                main = std::weak_ptr<MainExecutor>(main_)] {
        std::optional<PairingIdentityStore::Loaded> loaded;
        try {
            // Any exception leaves loaded empty, which identityArrived treats as the keyring's
            // failure.
            loaded = operation == IdentityOperation::reset ? store->reset(name) : store->loadOrCreate(name);
        } catch (...) {
            // The keychain's refusal, and whatever else failed on the way (memory, a new key):
            // no identity, which the engine shows as the keyring's failure with Retry.
        }
        try {
            if (auto executor = main.lock()) {
                // Runs identityArrived on the main executor, and only while the controller is
                // still alive.
                executor->post([weak, request, loaded = std::move(loaded)]() mutable {
                    if (auto self = weak.lock())
                        self->identityArrived(request, std::move(loaded));
                });
            }
        } catch (...) {
            // Nothing can carry the answer: the engine keeps waiting, and Quit still works.
        }
    };
    try {
        // When the job cannot be queued, the failure is delivered right away on this thread.
        keyringWorker_->post(std::move(job));
    } catch (...) {
        // No thread for the keyring: as if the keyring could not be asked.
        identityArrived(request, std::nullopt);
    }
}

// A failure is published only when a transport is waiting for it. The flag is cleared through
// exchange before startTransport, so that call sees a ready identity and does not park again.
void HostController::identityArrived(std::uint64_t request,
                                     std::optional<PairingIdentityStore::Loaded> loaded) {
    if (request != identityRequest_)
        return;
    if (!loaded) {
        identityState_ = IdentityState::failed;
        if (transportAwaitsIdentity_)
            publishIdentityFailure();
        return;
    }
    identity_ = std::move(loaded->identity);
    sessionToken_ = std::move(loaded->sessionToken);
    identityState_ = IdentityState::ready;
    if (std::exchange(transportAwaitsIdentity_, false))
        startTransport();
}

// Stopping the current session here keeps its late cancel report from overriding the wait, and
// output it was holding is resumed. The diagnostic restarts with the configured relay posture but
// keeps the last successful connection time.
void HostController::awaitIdentity() {
    transportAwaitsIdentity_ = true;
    // The session stopped for the identity (by a reset, a Retry, a relay change) would go on
    // reporting its end, a cancel, over what happens now: the endpoint is prepared once the
    // keyring has answered, as at the start.
    if (transport_) {
        transport_->stop();
        transport_.reset();
        resumeHeldOutput();
    }
    publish(transportDiagnostic_,
            TransportDiagnosticSnapshot::initial(relayConfiguration_.diagnosticPosture(),
                                                 TransportAdvertisedCapabilities::none(),
                                                 transportDiagnostic_.lastSuccessfulConnectionTime, systemClock()(),
                                                 Uuid::random()));
    // As a new session's first report would: an earlier connection stays shown until a failure.
    if (connectionState_.which() != TransportState::Case::connected)
        publish(connectionState_, TransportState::disconnected());
}

// The keyring failure shows as an endpoint-bind failure, with the same keychainRefused text in
// both the diagnostic and the connection state.
void HostController::publishIdentityFailure() {
    auto snapshot = TransportDiagnosticSnapshot::initial(
        relayConfiguration_.diagnosticPosture(), TransportAdvertisedCapabilities::none(),
        transportDiagnostic_.lastSuccessfulConnectionTime, systemClock()(), Uuid::random());
    snapshot.phase = TransportDiagnosticPhase::failed;
    snapshot.failureCode = TransportFailureCode::endpointBind;
    snapshot.sanitizedDetail = std::string(TransportTexts::keychainRefused);
    publish(transportDiagnostic_, std::move(snapshot));
    publish(connectionState_, TransportState::failed(std::string(TransportTexts::keychainRefused)));
}

// Missing environment parts fall back to the shared task runtime, the default agent resolver, the
// system sleep and the default binder.
HostController::HostController(PairingIdentityStore::Loaded loaded,
                               std::shared_ptr<PairingIdentityStore> pairingStore,
                               std::shared_ptr<HostSettingsStore> settingsStore,
                               std::optional<Bytes> irohSecretKey, IrohSession::EndpointBinder bindEndpoint,
                               std::chrono::milliseconds relayHandoffGrace, Environment environment)
    : main_(std::move(environment.main)),
      tasks_(environment.tasks ? environment.tasks : TaskRuntime::shared().executor()),
      sshClient_(std::move(environment.sshClient)),
      agentResolver_(environment.agentResolver ? std::move(environment.agentResolver)
                                               : AgentSession::defaultResolver()),
      sleep_(environment.sleep ? std::move(environment.sleep) : systemSleep()),
      requestWorkers_(environment.requestWorkers), transportDiagnostic_(freshSnapshot()),
      identity_(std::move(loaded.identity)), sessionToken_(std::move(loaded.sessionToken)),
      keyringWorker_(KeyringWorker::create(std::move(environment.keyringActivity))),
      bindEndpoint_(bindEndpoint ? std::move(bindEndpoint) : defaultBinder(std::move(irohSecretKey))),
      pairingStore_(std::move(pairingStore)), settingsStore_(std::move(settingsStore)),
      relayHandoffGrace_(relayHandoffGrace), connectionManager_(std::move(environment.connectionManager)) {
    // Settings are read synchronously here; remote hosts and relay configuration are copied for
    // later use by start and startTransport.
    const auto settings = settingsStore_->load();
    remoteHosts_ = settings.remoteHosts;
    relayConfiguration_ = settings.relay;
    if (!connectionManager_) {
        ConnectionManager::Environment keeper;
        keeper.main = main_;
        keeper.tasks = tasks_;
        // The default keeper shares this controller's main executor and task runtime.
        connectionManager_ =
            ConnectionManager::create(std::make_shared<DefaultTunnelProcessSpawner>(),
                                      std::make_shared<DefaultHealthProber>(), std::move(keeper));
    }
}

// The hand-off deadline is cancelled first, so it cannot fire against sessions that are being torn
// down; the routes are emptied before the transports they point at are stopped.
HostController::~HostController() {
    // Nothing the controller started outlives it: a transport session's tasks would otherwise
    // keep it, and its endpoint, alive with nobody to hear from it. Sessions left running are
    // not waited for; their terminals hang up and end in the background.
    relayHandoffDeadline_.cancel();
    routes_->clear();
    routes_->setTransports({});
    if (transport_)
        transport_->stop();
    transport_.reset();
    for (const auto& session : relayHandoffTransports_)
        session->stop();
    for (const auto& session : refusingTransports_)
        session->stop();
    for (auto& entry : activeSessions_)
        entry.stop();
    // requestWorkers_ drops its queue and kills its programs as it goes; nothing waits for it.
}

// The keeper holds the controller only weakly, so it never keeps it alive.
void HostController::wireTunnelKeeper() {
    // The keeper reports on the main executor already; the hop keeps the host list behind
    // whatever work is queued before it, as every other callback.
    connectionManager_->onStateChange = [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->post([](HostController& controller) { controller.broadcastHostList(); });
    };
}

// Work is skipped silently when the controller is gone by the time the executor runs it.
void HostController::post(std::function<void(HostController&)> work) {
    main_->post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void HostController::raise(NotificationDescriptor notification) {
    if (onNotification_)
        onNotification_(notification);
}

void HostController::setFocusedSessionID(std::optional<Uuid> id) {
    publish(focusedSessionID_, std::move(id));
}

// The keeper starts with the remote hosts loaded from the settings, then the transport starts,
// then the host list goes out once.
void HostController::start() {
    connectionManager_->start(remoteHosts_);
    startTransport();
    broadcastHostList();
}

// Clears the pairing payload and the no-network flag before anything else. Without a ready
// identity it waits; after a failure it repeats the last operation (load or reset), which is how
// Retry asks the keyring again.
void HostController::startTransport() {
    publish(pairingPayload_, std::optional<PairingPayload>());
    publish(hasNoNetwork_, false);
    if (identityState_ != IdentityState::ready) {
        awaitIdentity();
        // Retry after a failure asks the keyring again, repeating what failed.
        if (identityState_ == IdentityState::failed)
            requestIdentity(identityOperation_);
        return;
    }
    // The relay configuration is copied, so the session keeps the values in force at this moment
    // even if the configuration changes later.
    const auto relay = relayConfiguration_;
    auto session = IrohSession::create(IrohSession::Role::host, relay, bindEndpoint_, std::nullopt, cipher_,
                                       relay.diagnosticPosture(),
                                       transportDiagnostic_.lastSuccessfulConnectionTime, tasks_);
    session->setDelegate(transportDelegate_);
    const std::weak_ptr<HostController> weak = weak_from_this();
    const std::weak_ptr<IrohSession> weakSession = session;
    // A report counts only while its session is still transport_; a stopped or replaced session's
    // late reports are dropped on the main executor.
    session->setOnDiagnostic([weak, weakSession, main = main_](const TransportDiagnosticSnapshot& snapshot) {
        main->post([weak, weakSession, snapshot] {
            auto self = weak.lock();
            auto reporting = weakSession.lock();
            if (self && reporting && reporting == self->transport_)
                self->publish(self->transportDiagnostic_, snapshot);
        });
    });
    // Unlike the other callbacks, this one does not check that the reporting session is still the
    // current one.
    session->setOnPeerProven([weak, main = main_] {
        main->post([weak] {
            if (auto self = weak.lock())
                self->send(QuorlinMessage::sessionList({self->sessions_}));
            if (auto self = weak.lock())
                self->broadcastHostList();
            if (auto self = weak.lock())
                self->handOffPairingPayload();
        });
    });
    session->setOnLocalAddress([weak, weakSession, main = main_](const IrohNodeAddress& address) {
        main->post([weak, weakSession, address] {
            auto self = weak.lock();
            auto reporting = weakSession.lock();
            if (self && reporting && reporting == self->transport_)
                self->localAddressReported(reporting, address);
        });
    });
    session->setOnNoUsableAddress([weak, weakSession, main = main_] {
        main->post([weak, weakSession] {
            auto self = weak.lock();
            auto reporting = weakSession.lock();
            if (self && reporting && reporting == self->transport_)
                self->noUsableAddressReported(reporting);
        });
    });
    // Any session's drained backlog resumes held output.
    session->setOnBacklogDrained([weak, main = main_] {
        main->post([weak] {
            if (auto self = weak.lock())
                self->resumeHeldOutput();
        });
    });
    // Set before start so that reports posted during start match transport_ and are not dropped.
    transport_ = session;
    // The session replaced (stopped, or kept for a hand-off) may have been what held output.
    resumeHeldOutput();
    // A throwing start still stops the session with an endpoint-bind failure and publishes the
    // failed state directly.
    try {
        session->start();
    } catch (...) {
        const std::string text(hostTexts::endpointPreparationFailed);
        session->failAndStop(TransportFailureCode::endpointBind, text);
        publish(connectionState_, TransportState::failed(text));
    }
}

// Maps a raw session pointer to its owner among the current and hand-off sessions; nullptr for any
// other session, refusing ones included.
std::shared_ptr<IrohSession> HostController::liveSession(const IrohSession* session) const {
    if (session == nullptr)
        return nullptr;
    if (transport_.get() == session)
        return transport_;
    for (const auto& handoff : relayHandoffTransports_) {
        if (handoff.get() == session)
            return handoff;
    }
    return nullptr;
}

// Hand-off sessions go to their own handler; other non-current sessions are ignored. Connecting
// and disconnected never replace a shown connected state: after connected, a disconnected report
// leaves connected shown until connected or failed arrives.
void HostController::transportStateChanged(const std::weak_ptr<IrohSession>& weakSession,
                                           const TransportState& state) {
    const auto session = weakSession.lock();
    if (!session)
        return;
    if (std::find(relayHandoffTransports_.begin(), relayHandoffTransports_.end(), session) !=
        relayHandoffTransports_.end()) {
        relayHandoffStateChanged(session, state);
        return;
    }
    if (session != transport_)
        return;
    publish(transportDiagnostic_, session->diagnosticSnapshot());
    switch (state.which()) {
    case TransportState::Case::connected:
    case TransportState::Case::failed:
        publish(connectionState_, state);
        break;
    case TransportState::Case::connecting:
    case TransportState::Case::disconnected:
        if (connectionState_.which() != TransportState::Case::connected)
            publish(connectionState_, state);
        break;
    }
}

// The waiting flag is cleared first, so an identity answer arriving after stop does not start a
// transport.
void HostController::stop() {
    transportAwaitsIdentity_ = false;
    connectionManager_->stop();
    endRelayHandoff();
    pairingUpdateWait_.cancel();
    pairingUpdateHeld_ = pairingUpdatePending_ = false;
    if (transport_) {
        transport_->stop();
        transport_.reset();
    }
    updateRoutes();
    endAllSessions();
    heldOutput_.clear();
    requestWorkers_.cancel();
}

} // namespace quorlin
