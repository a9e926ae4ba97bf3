#include "QuorlinHost/Presenters/ConnectionBadge.hpp"

#include <QCoreApplication>

namespace quorlin {

BadgeDot ConnectionBadge::dotFor(TransportDiagnosticPhase phase) {
    switch (phase) {
    case TransportDiagnosticPhase::encryptedSessionReady:
        return BadgeDot::success;
    case TransportDiagnosticPhase::failed:
        return BadgeDot::destructive;
    case TransportDiagnosticPhase::cancelled:
        return BadgeDot::paper4;
    case TransportDiagnosticPhase::endpointBind:
    case TransportDiagnosticPhase::dialing:
    case TransportDiagnosticPhase::quicConnected:
    case TransportDiagnosticPhase::pairingApproval:
    case TransportDiagnosticPhase::reconnecting:
        break;
    }
    return BadgeDot::accent;
}

ConnectionBadge ConnectionBadge::of(const TransportDiagnosticSnapshot& snapshot, const QLocale& locale) {
    const auto phase = displayName(snapshot.phase);
    const auto path = displayName(snapshot.selectedPath);
    const QString label =
        QCoreApplication::translate("ConnectionBadge", "%1 · %2", "connection phase · network path")
            .arg(QString::fromUtf8(phase.data(), static_cast<qsizetype>(phase.size())),
                 QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    return {dotFor(snapshot.phase), locale.toUpper(label)};
}

} // namespace quorlin
