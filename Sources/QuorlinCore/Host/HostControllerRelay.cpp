// Relay change and hand-off: a new relay setting means a new transport session with a new
// address; an approved, connected device keeps its old session for a grace period and is sent
// the new pairing payload over it, so it can move without pairing again.

#include "QuorlinCore/Host/HostController.hpp"

#include "QuorlinCore/Models/HostSettings.hpp"

#include <algorithm>
#include <exception>

namespace quorlin {

void HostController::setRelay(RelayConfiguration relay) {
    if (relay == relayConfiguration_)
        return;
    auto previous = relayConfiguration_;
    publish(relayConfiguration_, std::move(relay));
    try {
        settingsStore_->save(HostSettings{remoteHosts_, relayConfiguration_});
    } catch (...) {
        publish(relayConfiguration_, std::move(previous));
        throw;
    }
    rebindForRelayChange();
}

void HostController::rebindForRelayChange() {
    const bool keepForDevice =
        transport_ && approvedDevice_ &&
        (transport_->state() == TransportState::connected() || transport_ == relayUpdateTarget_.lock());
    if (keepForDevice) {
        relayHandoffTransports_.push_back(transport_);
        scheduleRelayHandoffDeadline();
    } else if (transport_) {
        transport_->stop();
    }
    startTransport();
}

void HostController::handOffPairingPayload() {
    if (relayHandoffTransports_.empty() || !transport_ || !pairingPayload_)
        return;
    const auto update = QuorlinMessage::pairingUpdate(*pairingPayload_);
    int accepted = 0;
    for (const auto& session : relayHandoffTransports_) {
        try {
            session->send(update);
            ++accepted;
        } catch (const std::exception&) {
            // No key or no proven stream there yet: tried again at the next proven stream.
        }
    }
    if (accepted > 0 && relayUpdateTarget_.lock() != transport_) {
        relayUpdateTarget_ = transport_;
        scheduleRelayHandoffDeadline();
    }
}

void HostController::scheduleRelayHandoffDeadline() {
    relayHandoffDeadline_.cancel();
    relayHandoffDeadline_ =
        spawnTask(tasks_,
                  [weak = weak_from_this(), main = main_, sleep = sleep_,
                   grace = relayHandoffGrace_](TaskHandle self) -> asio::awaitable<void> {
                      try {
                          co_await sleep(grace);
                      } catch (const std::exception&) {
                          co_return; // cancelled: a newer deadline or an ended hand-off took over
                      }
                      main->post([weak, self] {
                          auto controller = weak.lock();
                          // Cancelled after the wait ended but before this ran: superseded all the same.
                          if (controller && !self.isCancelled())
                              controller->endRelayHandoff();
                      });
                  });
}

void HostController::relayHandoffStateChanged(const std::shared_ptr<IrohSession>& session,
                                              const TransportState& state) {
    if (state.which() != TransportState::Case::disconnected && state.which() != TransportState::Case::failed)
        return;
    session->stop();
    std::erase(relayHandoffTransports_, session);
    if (relayHandoffTransports_.empty())
        relayHandoffDeadline_.cancel();
    resumeHeldOutput();
}

void HostController::endRelayHandoff() {
    relayHandoffDeadline_.cancel();
    relayHandoffDeadline_ = {};
    auto sessions = std::exchange(relayHandoffTransports_, {});
    for (auto& refusing : std::exchange(refusingTransports_, {}))
        sessions.push_back(std::move(refusing));
    for (const auto& session : sessions) {
        session->clearApprovedPeer();
        session->stop();
    }
    resumeHeldOutput();
}

void HostController::restartPairing() {
    endRelayHandoff();
    if (transport_)
        transport_->stop();
    startTransport();
}

void HostController::cancelConnectionAttempt() {
    // An identity still on its way starts nothing when it comes.
    transportAwaitsIdentity_ = false;
    endRelayHandoff();
    if (transport_) {
        transport_->stop();
        publish(transportDiagnostic_, transport_->diagnosticSnapshot());
    }
    transport_.reset();
    resumeHeldOutput();
    publish(connectionState_, TransportState::disconnected());
}

} // namespace quorlin
