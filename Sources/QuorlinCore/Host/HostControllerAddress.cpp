// The pairing code follows the computer's address: a laptop that moves between networks shows a
// code that names where it is now, and a connected device is told where to find it next.

#include "QuorlinCore/Host/HostController.hpp"

#include <exception>

namespace quorlin {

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
    // The device still connected learns where to find the host next, as after a relay change; it
    // pairs again with the new code and is approved at once by its key.
    try {
        session->send(QuorlinMessage::pairingUpdate(*pairingPayload_));
    } catch (const std::exception&) {
        // No approved device connected: nobody to tell.
    }
}

void HostController::noUsableAddressReported(const std::shared_ptr<IrohSession>& session) {
    // No code that cannot work: the pairing section says there is no network instead.
    addressReportedBy_ = session;
    publish(pairingPayload_, std::optional<PairingPayload>());
    publish(hasNoNetwork_, true);
}

} // namespace quorlin
