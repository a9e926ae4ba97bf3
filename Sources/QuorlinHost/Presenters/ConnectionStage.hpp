#pragma once

#include "QuorlinCore/Transport/TransportDiagnosticPhase.hpp"

namespace quorlin {

// Where an attempt stands, as the badge's dot and the details' button both read it: still under
// way, ready, given up, or stopped by the user.
enum class ConnectionStage { inProgress, ready, failed, cancelled };

constexpr ConnectionStage stageOf(TransportDiagnosticPhase phase) {
    switch (phase) {
    case TransportDiagnosticPhase::encryptedSessionReady:
        return ConnectionStage::ready;
    case TransportDiagnosticPhase::failed:
        return ConnectionStage::failed;
    case TransportDiagnosticPhase::cancelled:
        return ConnectionStage::cancelled;
    case TransportDiagnosticPhase::endpointBind:
    case TransportDiagnosticPhase::dialing:
    case TransportDiagnosticPhase::quicConnected:
    case TransportDiagnosticPhase::pairingApproval:
    case TransportDiagnosticPhase::reconnecting:
        break;
    }
    return ConnectionStage::inProgress;
}

} // namespace quorlin
