#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <optional>
#include <string>

namespace quorlin {

// A device asking to be paired; always sent plain, before any key is shared.
struct PairingRequest {
    Uuid deviceID;
    // Shown with the pending request and as the pairing notification's text.
    std::string deviceName;
    // The device's raw X25519 public key. Not checked here: a bad key is found, and the device
    // refused, when the session key is derived on approval.
    Bytes publicKey;
    // The token of the pairing payload the device scanned; a request without one is never stale.
    std::optional<std::string> sessionToken;

    Json toJson() const;
    static PairingRequest fromJson(const Json& value);
    bool operator==(const PairingRequest&) const = default;
};

} // namespace quorlin
