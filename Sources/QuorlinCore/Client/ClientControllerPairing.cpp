#include "QuorlinCore/Client/ClientController.hpp"
#include "QuorlinCore/Client/ClientControllerTexts.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"

#include <utility>

namespace quorlin {
namespace {

// A client reaches its host only through the relay the host names, or directly: never through
// relays the host did not choose, whatever posture the payload labels itself with.
RelayConfiguration relayFor(const PairingPayload& payload) {
    const auto& url = payload.nodeAddress.relayURL;
    if (url && !url->empty())
        return RelayConfiguration::selfHosted(*url, payload.relayAuthToken);
    return RelayConfiguration::disabled();
}

} // namespace

void ClientController::pair(const PairingPayload& payload) {
    pairedHost_ = payload;
    sentPairingRequest_ = false;
    publish(hostDeclinedPairing_, false);
    std::optional<SessionCipher> cipher;
    try {
        cipher.emplace(identity_, payload.publicKey);
    } catch (...) {
        publishConfigurationFailure();
        throw;
    }
    cipher_ = cipher;
    if (transport_)
        transport_->stop();

    IrohSession::EndpointProvider provider = [bind = bindEndpoint_, relay = relayFor(payload)] {
        return bind(relay);
    };
    auto session = IrohSession::create(
        IrohSession::Role::client, payload.nodeAddress, cipher_, payload.configuredRelayPosture,
        transportDiagnostic_.lastSuccessfulConnectionTime, clock_, sleep_, std::move(provider), tasks_);
    session->setDelegate(weak_from_this());
    session->setOnDiagnostic([weak = weak_from_this(), weakSession = std::weak_ptr<IrohSession>(session),
                              main = main_](const TransportDiagnosticSnapshot& snapshot) {
        main->post([weak, weakSession, snapshot] {
            if (auto self = weak.lock(); self && self->current(weakSession))
                self->publish(self->transportDiagnostic_, snapshot);
        });
    });
    transport_ = session;
    session->start();
}

void ClientController::retryConnection() {
    if (!pairedHost_) {
        publishConfigurationFailure();
        throw PairingError(PairingError::Case::invalidQR);
    }
    const auto payload = *pairedHost_;
    pair(payload);
}

void ClientController::cancelConnectionAttempt() {
    stopTransport();
    sentPairingRequest_ = false;
    publish(connectionState_, TransportState::disconnected());
}

void ClientController::disconnect() {
    stopTransport();
    cipher_.reset();
    pairedHost_.reset();
    sentPairingRequest_ = false;
    publish(hostDeclinedPairing_, false);
    publish(sessions_, std::vector<SessionSummary>());
    publish(connectionState_, TransportState::disconnected());
}

void ClientController::stopTransport() {
    auto session = std::exchange(transport_, nullptr);
    if (!session)
        return;
    session->stop();
    // The stopped session's reports no longer reach the state (it is not the current one), so its
    // last word is taken here: the cancelled attempt, never a retry that will not come.
    publish(transportDiagnostic_, session->diagnosticSnapshot());
}

void ClientController::transportStateChanged(const TransportState& state) {
    publish(transportDiagnostic_, transport_->diagnosticSnapshot());
    if (state.which() != TransportState::Case::connected) {
        sentPairingRequest_ = false;
        publish(connectionState_, state);
        return;
    }
    // An open connection is still only "connecting" to the user until the host approves.
    sendPairingRequestIfNeeded();
    transport_->markPairingApproval();
    if (connectionState_.which() != TransportState::Case::connected)
        publish(connectionState_, TransportState::connecting());
}

void ClientController::sendPairingRequestIfNeeded() {
    if (sentPairingRequest_ || !pairedHost_)
        return;
    // Marked first: a request that fails to go is not repeated on this connection.
    sentPairingRequest_ = true;
    send(QuorlinMessage::pairingRequest(
        {identity_.id(), identity_.name(), identity_.publicKeyData(), pairedHost_->sessionToken}));
}

void ClientController::handlePairingResponse(const PairingResponse& response, bool authenticated) {
    if (!response.approved) {
        // Refusals travel plain, so they count whether sealed or not.
        const std::string text(clientTexts::hostDeclined);
        publish(hostDeclinedPairing_, true);
        if (transport_)
            transport_->failAndStop(TransportFailureCode::hostDeclinedOrReset, text);
        publish(transportDiagnostic_, failedSnapshot(TransportFailureCode::hostDeclinedOrReset, text));
        publish(connectionState_, TransportState::failed(text));
        return;
    }
    if (!authenticated)
        return; // an approval means something only under the session key
    if (transport_)
        transport_->markEncryptedSessionReady();
    publish(connectionState_, TransportState::connected());
    // The sealed ping proves this stream to the host, which then sends its lists.
    send(QuorlinMessage::ping());
}

void ClientController::followPairingUpdate(const PairingPayload& payload) {
    if (!pairedHost_ || payload == *pairedHost_ || !payload.identifiesSamePairing(*pairedHost_))
        return;
    try {
        pair(payload);
    } catch (...) {
        return;
    }
    if (onPairingUpdated_)
        onPairingUpdated_(payload);
}

void ClientController::publishConfigurationFailure() {
    auto snapshot = TransportDiagnosticSnapshot::initial(
        pairedHost_ ? pairedHost_->configuredRelayPosture : ConfiguredRelayPosture::n0Default,
        TransportAdvertisedCapabilities::none(), transportDiagnostic_.lastSuccessfulConnectionTime, clock_(),
        Uuid::random());
    snapshot.phase = TransportDiagnosticPhase::failed;
    snapshot.failureCode = TransportFailureCode::invalidPairingOrConfiguration;
    snapshot.sanitizedDetail = std::string(clientTexts::invalidConfiguration);
    publish(transportDiagnostic_, std::move(snapshot));
}

TransportDiagnosticSnapshot ClientController::failedSnapshot(TransportFailureCode code,
                                                             std::string_view detail) const {
    auto snapshot = transportDiagnostic_;
    snapshot.phase = TransportDiagnosticPhase::failed;
    snapshot.failureCode = code;
    snapshot.sanitizedDetail = std::string(detail);
    snapshot.updatedAt = clock_();
    snapshot.retryBackoffSeconds.reset();
    return snapshot;
}

} // namespace quorlin
