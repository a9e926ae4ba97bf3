#pragma once

#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"
#include "QuorlinHost/Presenters/StackPulse.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorlin {

class DiagnosticDateFormat;

// The one button under the connection details: start again after a failure or a cancel, stop
// an attempt in progress, or none once the session is ready.
enum class ConnectionAction { none, retry, cancel };

// The "Connection details" sheet: one row per fact of the attempt, the failure's sanitized detail
// and the button that fits the phase. Nothing here shows an address, URL, endpoint id or key:
// the snapshot carries none.
struct ConnectionDetails {
    std::vector<StatusRow> rows;
    std::optional<std::string> detail;
    ConnectionAction action = ConnectionAction::none;

    static ConnectionDetails of(const TransportDiagnosticSnapshot& snapshot,
                                const DiagnosticDateFormat& dates);

    static ConnectionAction actionFor(TransportDiagnosticPhase phase);
    // What the endpoint's address offers a dialling device.
    static std::string advertisedLabel(const TransportAdvertisedCapabilities& capabilities);
    // The selected path, with its round-trip time when known.
    static std::string pathLabel(const TransportDiagnosticSnapshot& snapshot);
    // The retry count, with the wait before the next retry while there is one.
    static std::string retryLabel(const TransportDiagnosticSnapshot& snapshot);

    bool operator==(const ConnectionDetails&) const = default;
};

} // namespace quorlin
