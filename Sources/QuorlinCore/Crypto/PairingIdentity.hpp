#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Crypto/X25519.hpp"

#include <optional>
#include <string>

namespace quorlin {

// The id, name and key-agreement key pair by which one end is known when pairing. The public
// key is always that of the private key, so only the private key is kept.
class PairingIdentity {
public:
    // Without a private key a fresh random one is made.
    PairingIdentity(Uuid id, std::string name, std::optional<X25519PrivateKey> privateKey = std::nullopt)
        : id_(id), name_(std::move(name)),
          privateKey_(privateKey ? std::move(*privateKey) : X25519PrivateKey()) {}

    const Uuid& id() const { return id_; }
    const std::string& name() const { return name_; }
    const X25519PrivateKey& privateKey() const { return privateKey_; }
    const X25519PublicKey& publicKey() const { return privateKey_.publicKey(); }

    // The raw 32-byte public key: the form that travels in pairing payloads, requests and responses.
    Bytes publicKeyData() const { return publicKey().rawBytes(); }

    friend bool operator==(const PairingIdentity&, const PairingIdentity&) = default;

private:
    Uuid id_;
    std::string name_;
    X25519PrivateKey privateKey_;
};

} // namespace quorlin
