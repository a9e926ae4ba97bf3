/*
 * Implements the diagnostics value types. The display names index the text tables by each
 * enumeration's declaration order, and an endpoint address is reduced to the flags it offers. Path
 * candidates are projected onto one selected path, and the snapshot gets its fresh-attempt
 * constructor and JSON round trip. The snapshot's toJson and fromJson name the same members, so a
 * member added to the struct needs a line in both. JSON without endpointPortChanged still decodes,
 * because a missing member reads as false.
 */
#include "QuorlinCore/Transport/SelectedTransportPath.hpp"
#include "QuorlinCore/Transport/TransportAdvertisedCapabilities.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticPhase.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"
#include "QuorlinCore/Transport/TransportFailureCode.hpp"
#include "QuorlinCore/Transport/TransportPathSelection.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

namespace quorlin {

// The cast relies on phaseNames following the enumeration's order: endpointBind is 0 and gives
// "Preparing endpoint", and cancelled is 7 and gives "Cancelled". A new phase needs its name at
// the same position.
std::string_view displayName(TransportDiagnosticPhase phase) {
    return TransportTexts::phaseNames[static_cast<std::size_t>(phase)];
}

// Position follows the enumeration: direct 0 gives "Direct", relay 1 gives "Relay", and unknown 2
// gives "Unknown".
std::string_view displayName(SelectedTransportPath path) {
    return TransportTexts::pathNames[static_cast<std::size_t>(path)];
}

// The ten codes index the ten failureCodeNames in declaration order; for example, unknown is 9 and
// gives "Unknown connection failure".
std::string_view displayName(TransportFailureCode code) {
    return TransportTexts::failureCodeNames[static_cast<std::size_t>(code)];
}

// A relay URL counts only when it is present and not empty, so an address holding an empty URL
// reports relayHintPresent false. The port-mapping protocol is passed through unchanged, whether
// present or absent.
TransportAdvertisedCapabilities
TransportAdvertisedCapabilities::of(const std::optional<IrohNodeAddress>& address) {
    // With no address, both flags are false and there is no port mapping.
    if (!address)
        return none();
    return {address->relayURL.has_value() && !address->relayURL->empty(), !address->directAddresses.empty(),
            address->portMapping};
}

Json TransportAdvertisedCapabilities::toJson() const {
    return json::ObjectWriter()
        .set("relayHintPresent", relayHintPresent)
        .set("directAddressesPresent", directAddressesPresent)
        .set("portMapping", portMapping)
        .take();
}

// Both flags are read as required and portMapping as optional, mirroring the members toJson
// writes.
TransportAdvertisedCapabilities TransportAdvertisedCapabilities::fromJson(const Json& value) {
    const json::ObjectReader reader(value);
    return {reader.required<bool>("relayHintPresent"), reader.required<bool>("directAddressesPresent"),
            reader.optional<std::string>("portMapping")};
}

// Only the first selected candidate counts, and later ones are ignored even when selected. For
// example, [{not selected, direct}, {selected, relay, 42 ms}] gives relay with 42 ms.
TransportPathSelection
TransportPathSelection::project(const std::vector<TransportPathCandidate>& candidates) {
    for (const auto& candidate : candidates) {
        if (!candidate.isSelected)
            continue;
        // Direct is tested before relay, so a candidate carrying both flags reports direct. A
        // selected candidate with neither flag reports unknown but still keeps its round-trip
        // time.
        const auto path = candidate.isDirect  ? SelectedTransportPath::direct
                          : candidate.isRelay ? SelectedTransportPath::relay
                                              : SelectedTransportPath::unknown;
        return {path, candidate.rttMilliseconds};
    }
    // Reached for an empty list or when no candidate is selected; here there is no round-trip
    // time.
    return {SelectedTransportPath::unknown, std::nullopt};
}

// Members not set here keep their defaults: no round-trip time, no detail, no backoff, and
// endpointPortChanged false.
TransportDiagnosticSnapshot TransportDiagnosticSnapshot::initial(
    ConfiguredRelayPosture posture, TransportAdvertisedCapabilities capabilities,
    std::optional<Date> lastSuccessfulConnectionTime, Date now, Uuid attemptID) {
    TransportDiagnosticSnapshot snapshot;
    snapshot.attemptID = attemptID;
    snapshot.phase = TransportDiagnosticPhase::endpointBind;
    snapshot.configuredRelayPosture = posture;
    snapshot.advertisedCapabilities = capabilities;
    snapshot.attemptStartedAt = now;
    snapshot.updatedAt = now;
    // Taken from the caller, so a new attempt still shows when the last encrypted session was
    // ready.
    snapshot.lastSuccessfulConnectionTime = lastSuccessfulConnectionTime;
    return snapshot;
}

// Turning false into nullopt leaves the member out in the same way an absent portMapping is left
// out.
Json TransportDiagnosticSnapshot::toJson() const {
    return json::ObjectWriter()
        .set("attemptID", attemptID)
        .set("phase", phase)
        .set("configuredRelayPosture", configuredRelayPosture)
        .set("advertisedCapabilities", advertisedCapabilities)
        .set("selectedPath", selectedPath)
        .set("selectedPathRTTMilliseconds", selectedPathRTTMilliseconds)
        .set("failureCode", failureCode)
        .set("sanitizedDetail", sanitizedDetail)
        .set("attemptStartedAt", attemptStartedAt)
        .set("updatedAt", updatedAt)
        .set("retryCount", retryCount)
        .set("retryBackoffSeconds", retryBackoffSeconds)
        .set("lastSuccessfulConnectionTime", lastSuccessfulConnectionTime)
        .set("endpointPortChanged", endpointPortChanged ? std::optional<bool>(true) : std::nullopt)
        .take();
}

// Starts from a default snapshot and overwrites every member, so an optional member missing from
// the JSON ends up nullopt.
TransportDiagnosticSnapshot TransportDiagnosticSnapshot::fromJson(const Json& value) {
    const json::ObjectReader reader(value);
    TransportDiagnosticSnapshot snapshot;
    snapshot.attemptID = reader.required<Uuid>("attemptID");
    snapshot.phase = reader.required<TransportDiagnosticPhase>("phase");
    snapshot.configuredRelayPosture = reader.required<ConfiguredRelayPosture>("configuredRelayPosture");
    snapshot.advertisedCapabilities =
        reader.required<TransportAdvertisedCapabilities>("advertisedCapabilities");
    snapshot.selectedPath = reader.required<SelectedTransportPath>("selectedPath");
    snapshot.selectedPathRTTMilliseconds = reader.optional<std::uint64_t>("selectedPathRTTMilliseconds");
    snapshot.failureCode = reader.optional<TransportFailureCode>("failureCode");
    snapshot.sanitizedDetail = reader.optional<std::string>("sanitizedDetail");
    snapshot.attemptStartedAt = reader.required<Date>("attemptStartedAt");
    snapshot.updatedAt = reader.required<Date>("updatedAt");
    snapshot.retryCount = reader.required<std::int64_t>("retryCount");
    snapshot.retryBackoffSeconds = reader.optional<std::int64_t>("retryBackoffSeconds");
    snapshot.lastSuccessfulConnectionTime = reader.optional<Date>("lastSuccessfulConnectionTime");
    // A missing member and one holding false both read as false.
    snapshot.endpointPortChanged = reader.optional<bool>("endpointPortChanged").value_or(false);
    return snapshot;
}

} // namespace quorlin
