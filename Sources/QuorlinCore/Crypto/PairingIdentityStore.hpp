#pragma once

#include "QuorlinCore/Crypto/KeychainBacking.hpp"
#include "QuorlinCore/Crypto/PairingIdentity.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace quorlin {

// The host's pairing identity and pairing session token, kept in one keychain item so that a QR
// code scanned before a restart still pairs after it. The item holds the JSON object
// {"id": upper-case UUID, "privateKey": Base64 of the raw 32-byte X25519 key, "sessionToken": text};
// the identity's name is not stored but given at every load.
//
// It never reports a failure: whatever cannot be read is replaced by a new identity and token,
// and a keychain that refuses to store them still leaves a working identity for this run.
// Threads: it blocks for as long as its backing does; over the system keyring call it where
// blocking is allowed (see SystemKeychain.hpp).
class PairingIdentityStore {
public:
    static constexpr std::string_view account = "host-pairing-identity";

    struct Loaded {
        PairingIdentity identity;
        std::string sessionToken;
    };

    PairingIdentityStore(std::shared_ptr<KeychainBacking> backing, std::string service);

    // The stored identity with the given name and the stored token; a missing, unreadable or
    // damaged item is replaced by a new identity and token. Writes nothing when the item reads.
    Loaded loadOrCreate(const std::string& name) const;

    // Deletes the item (ignoring any failure) and stores a new identity and token.
    Loaded reset(const std::string& name) const;

    const std::string& service() const { return service_; }

private:
    Loaded mintAndStore(const std::string& name) const;

    std::shared_ptr<KeychainBacking> backing_;
    std::string service_;
};

} // namespace quorlin
