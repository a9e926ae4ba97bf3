#pragma once

#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"

#include <QLocale>
#include <QString>

namespace quorlin {

// The colour token of the badge's dot: in progress, ready, failed, stopped.
enum class BadgeDot { accent, success, destructive, paper4 };

// The compact tag of the popover's header: a coloured dot, then the phase and the path.
struct ConnectionBadge {
    BadgeDot dot = BadgeDot::accent;
    // The phase's and the path's names joined by a translatable pattern, in capitals of `locale`.
    QString label;

    static BadgeDot dotFor(TransportDiagnosticPhase phase);
    static ConnectionBadge of(const TransportDiagnosticSnapshot& snapshot, const QLocale& locale = QLocale());

    bool operator==(const ConnectionBadge&) const = default;
};

} // namespace quorlin
