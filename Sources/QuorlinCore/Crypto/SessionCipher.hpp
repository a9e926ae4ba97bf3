#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Crypto/PairingIdentity.hpp"
#include "QuorlinCore/Crypto/SymmetricKey.hpp"

#include <string_view>

namespace quorlin {

// The symmetric key of one paired device, with seal and open in the combined form of
// ChaCha20-Poly1305 (nonce, ciphertext, tag). Immutable; usable from any thread at once.
class SessionCipher {
public:
    // The HKDF salt both ends use; a client with another salt derives another key and can
    // open nothing. Ten ASCII bytes.
    static constexpr std::string_view hkdfSalt = "quorlin-v1";

    // Derives the key from the own identity and the peer's raw 32-byte X25519 public key:
    // HKDF-SHA256 of the shared secret with hkdfSalt and empty info. Throws CryptoError for a
    // public key the library refuses (any other length included) or a failed agreement.
    SessionCipher(const PairingIdentity& local, ByteView remotePublicKeyData);

    // Wraps an existing key.
    explicit SessionCipher(const SymmetricKey& symmetricKey) : symmetricKey_(symmetricKey) {}

    const SymmetricKey& symmetricKey() const { return symmetricKey_; }

    // The combined form under a fresh random nonce; failures of the primitive pass through.
    Bytes seal(ByteView plaintext) const;

    // The same, appended to `out`.
    void sealAppending(ByteView plaintext, Bytes& out) const;

    // Seals where the bytes lie: `box` is room for the nonce, the plaintext, room for the tag.
    void sealInPlace(std::span<std::uint8_t> box) const;

    // The plaintext of a combined form; every failure is PairingError(tampered).
    Bytes open(ByteView combined) const;

    // Opens the combined form where it lies and returns the plaintext inside it; every failure
    // is PairingError(tampered).
    std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> combined) const;

    friend bool operator==(const SessionCipher&, const SessionCipher&) = default;

private:
    SymmetricKey symmetricKey_;
};

} // namespace quorlin
