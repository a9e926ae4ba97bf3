// The pairing code follows the computer's address: a laptop that moves between networks shows a
// code that names where it is now, and a connected device is told where to find it next.

#include "QuorlinCore/Host/HostController.hpp"

#include <exception>
#include <utility>

namespace quorlin {

void HostController::updatePairingPayload(const IrohNodeAddress& nodeAddress) {
    // The transport lists its best addresses first (a mapped public one, then the stable ones);
    // a machine with many addresses, or a network that hands out prefix after prefix, must still
    // give a code that fits a QR code.
    auto address = nodeAddress;
    if (address.directAddresses.size() > maxPairingAddresses)
        address.directAddresses.resize(maxPairingAddresses);
    publish(pairingPayload_,
            std::optional(PairingPayload::make(identity_.id(), identity_.name(), identity_.publicKeyData(),
                                               std::move(address), relayConfiguration_.advertisedAuthToken(),
                                               relayConfiguration_.diagnosticPosture(), sessionToken_)));
}

void HostController::localAddressReported(const std::shared_ptr<IrohSession>& session,
                                          const IrohNodeAddress& address) {
    // A later report of the same session is a change of address (the session and its port stay).
    const bool changed = addressReportedBy_.lock() == session;
    addressReportedBy_ = session;
    const auto previous = pairingPayload_;
    publish(hasNoNetwork_, false);
    updatePairingPayload(address);
    handOffPairingPayload();
    if (!changed || previous == pairingPayload_)
        return;
    sendPairingUpdate(session);
}

void HostController::sendPairingUpdate(const std::shared_ptr<IrohSession>& session) {
    // The device pairs again on every update, so a network whose addresses churn must not make it
    // do so without end: after one update the next waits for the interval, and then carries only
    // the latest code.
    if (pairingUpdateHeld_) {
        pairingUpdatePending_ = true;
        return;
    }
    if (!pairingPayload_)
        return;
    // The device still connected learns where to find the host next, as after a relay change; it
    // pairs again with the new code and is approved at once by its key.
    try {
        session->send(QuorlinMessage::pairingUpdate(*pairingPayload_));
    } catch (const std::exception&) {
        return; // no approved device connected: nobody to tell
    }
    lastPairingUpdate_ = pairingPayload_;
    pairingUpdateHeld_ = true;
    pairingUpdateWait_ = spawnTask(
        tasks_,
        [weak = weak_from_this(), main = main_, sleep = sleep_](TaskHandle self) -> asio::awaitable<void> {
            try {
                co_await sleep(pairingUpdateInterval);
            } catch (const std::exception&) {
                co_return; // cancelled: the controller stops
            }
            main->post([weak, self] {
                auto controller = weak.lock();
                if (controller && !self.isCancelled())
                    controller->pairingUpdateIntervalEnded();
            });
        });
}

void HostController::pairingUpdateIntervalEnded() {
    pairingUpdateHeld_ = false;
    if (!std::exchange(pairingUpdatePending_, false))
        return;
    // Only a change of the session that still stands (a new session's code reaches the device by
    // the hand-off), and none when the address came back to what the device was last sent.
    const auto session = addressReportedBy_.lock();
    if (session && session == transport_ && pairingPayload_ != lastPairingUpdate_)
        sendPairingUpdate(session);
}

void HostController::noUsableAddressReported(const std::shared_ptr<IrohSession>& session) {
    // No code that cannot work: the pairing section says there is no network instead.
    addressReportedBy_ = session;
    publish(pairingPayload_, std::optional<PairingPayload>());
    publish(hasNoNetwork_, true);
}

} // namespace quorlin
