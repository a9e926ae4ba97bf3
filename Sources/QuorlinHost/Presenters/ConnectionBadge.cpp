/*
 * Maps a transport snapshot to the header badge. The dot's colour comes from the stage of the
 * phase, and the label joins the phase and path names through a translatable pattern, then puts it
 * in the locale's capitals.
 */
#include "QuorlinHost/Presenters/ConnectionBadge.hpp"

#include "QuorlinHost/Presenters/ConnectionStage.hpp"

#include <QCoreApplication>

namespace quorlin {

BadgeDot ConnectionBadge::dotFor(TransportDiagnosticPhase phase) {
    // Every stage is listed without a default; in progress leaves the switch and gets the accent
    // dot.
    switch (stageOf(phase)) {
    case ConnectionStage::ready:
        return BadgeDot::success;
    case ConnectionStage::failed:
        return BadgeDot::destructive;
    case ConnectionStage::cancelled:
        return BadgeDot::paper4;
    case ConnectionStage::inProgress:
        break;
    }
    return BadgeDot::accent;
}

ConnectionBadge ConnectionBadge::of(const TransportDiagnosticSnapshot& snapshot, const QLocale& locale) {
    const auto phase = displayName(snapshot.phase);
    const auto path = displayName(snapshot.selectedPath);
    // The pattern is looked up in the "ConnectionBadge" translation context, so a translation may
    // reorder or change the separator. Each name is a string view, so its size is passed
    // explicitly.
    const QString label =
        QCoreApplication::translate("ConnectionBadge", "%1 · %2", "connection phase · network path")
            .arg(QString::fromUtf8(phase.data(), static_cast<qsizetype>(phase.size())),
                 QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    // For names "a" and "b", the untranslated pattern gives "a · b", and the locale's upper-casing
    // turns it into "A · B".
    return {dotFor(snapshot.phase), locale.toUpper(label)};
}

} // namespace quorlin
