#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"
#include "QuorlinCore/Transport/IrohNodeAddress.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// What a device needs to reach and trust a host: shown as the pairing QR code and pushed to the
// paired device after a relay change. Built only through the constructor, which takes every field
// and derives a posture left absent from the address, so that no payload silently carries a
// posture its address contradicts.
struct PairingPayload {
    // The QR text is this prefix followed by the standard Base64 of the payload's JSON.
    static constexpr std::string_view qrPrefix = "quorlin://pair?";

    // Takes every field in order; an absent posture is derived from the address (see
    // defaultPosture).
    PairingPayload(Uuid hostID, std::string hostName, Bytes publicKey, IrohNodeAddress nodeAddress,
                   std::optional<std::string> relayAuthToken,
                   std::optional<ConfiguredRelayPosture> configuredRelayPosture, std::string sessionToken);

    Uuid hostID;
    std::string hostName;
    // The host's raw 32-byte X25519 public key.
    Bytes publicKey;
    IrohNodeAddress nodeAddress;
    // The self-hosted relay's token, when the host uses one.
    std::optional<std::string> relayAuthToken;
    ConfiguredRelayPosture configuredRelayPosture;
    // The host's current pairing session; a reset of pairing changes it.
    std::string sessionToken;

    // The same as the constructor.
    static PairingPayload make(Uuid hostID, std::string hostName, Bytes publicKey,
                               IrohNodeAddress nodeAddress, std::optional<std::string> relayAuthToken,
                               std::optional<ConfiguredRelayPosture> configuredRelayPosture,
                               std::string sessionToken);

    // The posture of a payload that names none: directOnly without a relay URL, else n0Default
    // (an empty URL counts as a URL).
    static ConfiguredRelayPosture defaultPosture(const IrohNodeAddress& nodeAddress);

    // The JSON bytes.
    Bytes encoded() const;
    // Reads JSON bytes; throws the JSON reader's DecodingError.
    static PairingPayload decode(ByteView bytes);

    // The QR text: the prefix and the standard padded Base64 of the JSON, nothing percent-encoded.
    std::string qrString() const;
    // Reads a scanned QR text, tolerating what scanners and URL handling do to Base64: trailing
    // white space, percent escapes, spaces for "+", the URL-safe alphabet and missing padding.
    // Throws PairingError(invalidQR) when the prefix is missing or no Base64 decodes, and the
    // JSON reader's DecodingError when the decoded bytes are not a payload.
    static PairingPayload fromQRString(std::string_view text);

    // True when both name the same host key and pairing session; the name, address and relay
    // details may differ.
    bool identifiesSamePairing(const PairingPayload& other) const;

    Json toJson() const;
    static PairingPayload fromJson(const Json& value);
    bool operator==(const PairingPayload&) const = default;
};

} // namespace quorlin
