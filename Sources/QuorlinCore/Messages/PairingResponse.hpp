#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <string>

namespace quorlin {

// The host's answer to a pairing request: sealed when it approves, plain when it refuses. The
// host's identity fields are filled in refusals too.
struct PairingResponse {
    Uuid hostID;
    std::string hostName;
    // The host's raw X25519 public key, as in its pairing payload.
    Bytes publicKey;
    bool approved = false;

    Json toJson() const;
    static PairingResponse fromJson(const Json& value);
    bool operator==(const PairingResponse&) const = default;
};

} // namespace quorlin
