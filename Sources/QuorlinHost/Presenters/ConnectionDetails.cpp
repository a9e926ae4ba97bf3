/*
 * Builds the connection details sheet from a transport snapshot. Label/value rows come in a fixed
 * order, and the optional rows appear only when the snapshot holds their value. The sanitized
 * detail is copied as it is, and the button is chosen by the stage of the phase. The helpers
 * format the advertised capabilities, the path with its round-trip time, and the retry count with
 * its wait.
 */
#include "QuorlinHost/Presenters/ConnectionDetails.hpp"

#include "QuorlinHost/Presenters/ConnectionStage.hpp"
#include "QuorlinHost/Presenters/DiagnosticDateFormat.hpp"
#include "QuorlinHost/Presenters/PopoverTexts.hpp"

#include <algorithm>
#include <cctype>

namespace quorlin {

namespace {

StatusRow row(std::string_view label, std::string value) {
    return {std::string(label), std::move(value)};
}

// Lower-cases byte by byte through std::tolower in the current C locale; the cast to unsigned char
// keeps bytes above 127 valid arguments.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

ConnectionAction ConnectionDetails::actionFor(TransportDiagnosticPhase phase) {
    // Failed and cancelled both offer a retry, ready offers no button, and any phase still under
    // way offers cancel.
    switch (stageOf(phase)) {
    case ConnectionStage::failed:
    case ConnectionStage::cancelled:
        return ConnectionAction::retry;
    case ConnectionStage::ready:
        return ConnectionAction::none;
    case ConnectionStage::inProgress:
        break;
    }
    return ConnectionAction::cancel;
}

std::string ConnectionDetails::advertisedLabel(const TransportAdvertisedCapabilities& capabilities) {
    namespace T = PopoverTexts;
    // Both flags are tested first, since each single-flag test below would also match that case.
    if (capabilities.relayHintPresent && capabilities.directAddressesPresent)
        return std::string(T::advertisedBoth);
    if (capabilities.relayHintPresent)
        return std::string(T::advertisedRelayHint);
    if (capabilities.directAddressesPresent)
        return std::string(T::advertisedDirect);
    return std::string(T::advertisedNone);
}

std::string ConnectionDetails::pathLabel(const TransportDiagnosticSnapshot& snapshot) {
    std::string text(displayName(snapshot.selectedPath));
    // For a path named "direct" with a round-trip time of 42, the label is "direct", the
    // separator, "42" and the rtt suffix; without a time it is the name alone.
    if (snapshot.selectedPathRTTMilliseconds) {
        text += PopoverTexts::separator;
        text += std::to_string(*snapshot.selectedPathRTTMilliseconds);
        text += PopoverTexts::rttSuffix;
    }
    return text;
}

std::string ConnectionDetails::retryLabel(const TransportDiagnosticSnapshot& snapshot) {
    // For three retries with a five-second wait, the label is "3", the next-retry infix, "5" and
    // the seconds suffix; with no wait, only the count.
    std::string text = std::to_string(snapshot.retryCount);
    if (snapshot.retryBackoffSeconds) {
        text += PopoverTexts::nextRetryInfix;
        text += std::to_string(*snapshot.retryBackoffSeconds);
        text += PopoverTexts::secondsSuffix;
    }
    return text;
}

ConnectionDetails ConnectionDetails::of(const TransportDiagnosticSnapshot& snapshot,
                                        const DiagnosticDateFormat& dates) {
    namespace T = PopoverTexts;
    ConnectionDetails details;
    // Rows are appended in the order the sheet lists them.
    details.rows.push_back(row(T::phaseLabel, std::string(displayName(snapshot.phase))));
    details.rows.push_back(
        row(T::relayPostureLabel, std::string(displayName(snapshot.configuredRelayPosture))));
    details.rows.push_back(row(T::advertisedLabel, advertisedLabel(snapshot.advertisedCapabilities)));
    // Only the default setting asks the router for a mapping.
    if (snapshot.configuredRelayPosture == ConfiguredRelayPosture::n0Default)
        details.rows.push_back(row(T::portMappingLabel, snapshot.advertisedCapabilities.portMapping.value_or(
                                                            std::string(T::portMappingNone))));
    details.rows.push_back(row(T::selectedPathLabel, pathLabel(snapshot)));
    // The attempt id's text is lower-cased before it is shown.
    details.rows.push_back(row(T::attemptLabel, lowerCase(snapshot.attemptID.string())));
    details.rows.push_back(row(T::retriesLabel, retryLabel(snapshot)));
    // Every time is formatted through the caller's DiagnosticDateFormat, so the locale and zone
    // are the caller's.
    details.rows.push_back(row(T::updatedLabel, dates.format(snapshot.updatedAt)));
    // The last-success and failure rows appear only when the snapshot has them, so the row count
    // varies from one snapshot to the next.
    if (snapshot.lastSuccessfulConnectionTime)
        details.rows.push_back(
            row(T::lastSuccessLabel, dates.format(*snapshot.lastSuccessfulConnectionTime)));
    if (snapshot.failureCode)
        details.rows.push_back(row(T::failureLabel, std::string(displayName(*snapshot.failureCode))));
    // The detail is copied unchanged and stays empty when the snapshot has none.
    details.detail = snapshot.sanitizedDetail;
    details.action = actionFor(snapshot.phase);
    return details;
}

} // namespace quorlin
