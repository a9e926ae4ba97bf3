/*
 * Decides what the pairing section shows from the published payload, the relay setting and the
 * waiting flags: either the QR text or a fallback message from PopoverTexts. The checks run
 * keyring first, then network, then the relay setting. The payload's QR text is made only once a
 * payload exists. The other constructors build the failure sections that the drawer and the
 * endpoint report later.
 */
#include "QuorlinHost/Presenters/PairingSection.hpp"

#include "QuorlinHost/Presenters/PopoverTexts.hpp"

#include <variant>

namespace quorlin {

PairingSection PairingSection::of(const std::optional<PairingPayload>& payload,
                                  const RelayConfiguration& relay, bool noNetwork, bool waitingForKeyring) {
    // The network waits behind the keyring: no endpoint binds before its key is read.
    if (!payload && waitingForKeyring)
        return {std::nullopt, std::string(PopoverTexts::pairingWaitingKeyring)};
    // Reached only without a payload, so a payload that is present is still drawn while noNetwork
    // is set.
    if (!payload && noNetwork)
        return {std::nullopt, std::string(PopoverTexts::pairingNoNetwork)};
    if (!payload)
        return {std::nullopt, pairingUnavailableMessage(false, relay)};
    std::string text;
    try {
        text = payload->qrString();
    } catch (...) {
        // The section offers "Retry" and the reset; the reason itself is of no use to the user.
        return renderFailed();
    }
    // A text of 3000 bytes, for example, gets the same render-failure message as a throwing
    // qrString, since no QR symbol holds it.
    if (text.size() > maxQRTextBytes)
        return renderFailed();
    return {std::move(text), {}};
}

PairingSection PairingSection::renderFailed() {
    return {std::nullopt, std::string(PopoverTexts::pairingRenderFailed)};
}

PairingSection PairingSection::endpointKeyFailed(const std::string& keyringDetail) {
    return {std::nullopt, std::string(PopoverTexts::pairingKeyFailedPrefix) + keyringDetail};
}

std::string PairingSection::pairingUnavailableMessage(bool payloadPresent, const RelayConfiguration& relay) {
    namespace T = PopoverTexts;
    if (payloadPresent)
        return std::string(T::pairingRenderFailed);
    if (const auto* selfHosted = std::get_if<RelayConfiguration::SelfHosted>(&relay.value)) {
        std::string text(T::pairingWaitingSelfHostedPrefix);
        text += selfHosted->url;
        text += T::pairingWaitingSelfHostedSuffix;
        return text;
    }
    if (std::holds_alternative<RelayConfiguration::Disabled>(relay.value))
        return std::string(T::pairingWaitingDirect);
    return std::string(T::pairingWaitingN0);
}

} // namespace quorlin
