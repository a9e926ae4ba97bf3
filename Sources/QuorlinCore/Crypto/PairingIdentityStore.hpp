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
// An identity is made only where the keychain says there is none, and handed out only once it is
// stored: a keyring that could not be read (locked, its prompt dismissed, not running) or that
// refuses the write is reported, so that the stored identity, and every device paired with it,
// survives a failed start, and no code is shown for an identity the next start would not know.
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

    // The stored identity with the given name and the stored token. A missing item, or one that
    // holds no identity (damaged bytes, which nothing could use), is replaced by a new identity
    // and token, stored before they are returned. Writes nothing when the item reads. Throws
    // KeychainBackingError when the keychain could not be read (and then writes nothing) or
    // refused the write.
    Loaded loadOrCreate(const std::string& name) const;

    // Deletes the item (a failure is passed over: the write replaces it anyway) and stores a new
    // identity and token. Throws KeychainBackingError when the write fails.
    Loaded reset(const std::string& name) const;

    const std::string& service() const { return service_; }

private:
    Loaded mintAndStore(const std::string& name) const;

    std::shared_ptr<KeychainBacking> backing_;
    std::string service_;
};

} // namespace quorlin
