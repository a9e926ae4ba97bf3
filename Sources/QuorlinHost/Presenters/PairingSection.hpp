#pragma once

#include "QuorlinCore/Crypto/PairingPayload.hpp"
#include "QuorlinCore/Models/RelayConfiguration.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quorlin {

// What the pairing section shows: the text to draw as a QR code, or why there is no code (with a
// "Retry" under it).
struct PairingSection {
    // The most bytes a QR code holds at error-correction level L (the largest symbol, byte mode).
    // A longer text cannot be drawn, so the section says so instead of handing it to the drawer.
    static constexpr std::size_t maxQRTextBytes = 2953;

    // The QR text; none when the fallback message is shown instead.
    std::optional<std::string> qrText;
    // Why no code is shown; empty while `qrText` holds one.
    std::string unavailableMessage;

    bool showsCode() const { return qrText.has_value(); }

    // Decides from the published payload and relay setting. A payload whose QR text cannot be
    // made, or is too long to draw, gives the render-failure message; without a payload,
    // `waitingForKeyring` (a keyring call is under way) says so first, then `noNetwork` (the
    // computer has no address a device could reach).
    static PairingSection of(const std::optional<PairingPayload>& payload, const RelayConfiguration& relay,
                             bool noNetwork = false, bool waitingForKeyring = false);

    // The section when the drawer still produced no image from `qrText`.
    static PairingSection renderFailed();

    // The section when the endpoint could not start because its key could not be had from the
    // keyring: says so, with `keyringDetail` (the transport's fixed sentence on what to do).
    static PairingSection endpointKeyFailed(const std::string& keyringDetail);

    // Why no code is shown: a render failure while a payload exists, else what the endpoint is
    // still waiting on under the relay setting. A self-hosted URL appears exactly as stored.
    static std::string pairingUnavailableMessage(bool payloadPresent, const RelayConfiguration& relay);

    bool operator==(const PairingSection&) const = default;
};

} // namespace quorlin
