#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"
#include "QuorlinCore/Transport/SelectedTransportPath.hpp"
#include "QuorlinCore/Transport/TransportAdvertisedCapabilities.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticPhase.hpp"
#include "QuorlinCore/Transport/TransportFailureCode.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorlin {

// One connection attempt as the user sees it: its phase, how the endpoint is set up to be
// reached, the path in use, why it failed or is being retried, and when things happened. A
// transport session replaces it as a whole on every change.
//
// `sanitizedDetail` is only ever built from fixed sentences: never an error's own text, an
// address, a key or a token.
struct TransportDiagnosticSnapshot {
    Uuid attemptID;
    TransportDiagnosticPhase phase = TransportDiagnosticPhase::endpointBind;
    ConfiguredRelayPosture configuredRelayPosture = ConfiguredRelayPosture::n0Default;
    TransportAdvertisedCapabilities advertisedCapabilities;
    SelectedTransportPath selectedPath = SelectedTransportPath::unknown;
    std::optional<std::uint64_t> selectedPathRTTMilliseconds;
    std::optional<TransportFailureCode> failureCode;
    std::optional<std::string> sanitizedDetail;
    Date attemptStartedAt;
    Date updatedAt;
    // The client's automatic retries since its last successful dial; 0 otherwise.
    std::int64_t retryCount = 0;
    // Whole seconds until the next automatic retry; present only while waiting for it.
    std::optional<std::int64_t> retryBackoffSeconds;
    // When an encrypted session was last ready; carried by the owner from one session to the next.
    std::optional<Date> lastSuccessfulConnectionTime;
    // Host: its endpoint could not bind the port it keeps across restarts and took another, so
    // devices that kept its former address must scan the new pairing code. JSON: the member
    // "endpointPortChanged", written only when true; missing reads as false.
    bool endpointPortChanged = false;

    // A fresh attempt: phase endpointBind, unknown path, no failure, no retries, both time
    // stamps `now`.
    static TransportDiagnosticSnapshot initial(ConfiguredRelayPosture posture,
                                               TransportAdvertisedCapabilities capabilities,
                                               std::optional<Date> lastSuccessfulConnectionTime, Date now,
                                               Uuid attemptID);

    Json toJson() const;
    static TransportDiagnosticSnapshot fromJson(const Json& value);
    bool operator==(const TransportDiagnosticSnapshot&) const = default;
};

} // namespace quorlin
