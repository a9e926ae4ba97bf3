/*
 * Derives one ChaCha20-Poly1305 key per peer from X25519 agreement followed by HKDF, then forwards
 * every seal and open to chaChaPoly with that key. Open failures are rewritten as
 * PairingError(tampered).
 */
#include "QuorlinCore/Crypto/SessionCipher.hpp"

#include "QuorlinCore/Crypto/ChaChaPoly.hpp"
#include "QuorlinCore/Crypto/CryptoError.hpp"
#include "QuorlinCore/Crypto/Hkdf.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"

#include <openssl/crypto.h>

namespace quorlin {
namespace {

// Pins the salt's length; changing the salt changes every derived key.
static_assert(SessionCipher::hkdfSalt.size() == 10);

SymmetricKey deriveKey(const PairingIdentity& local, ByteView remotePublicKeyData) {
    const auto remote = X25519PublicKey::fromRaw(remotePublicKeyData);
    Bytes secret = local.privateKey().sharedSecret(remote);
    // Asks HKDF for SymmetricKey::size bytes, the only length fromBytes accepts, which is why the
    // optional below is dereferenced unchecked.
    Bytes derived = hkdf::sha256(secret, asBytes(SessionCipher::hkdfSalt), {}, SymmetricKey::size);
    // The raw shared secret and the HKDF output are wiped once the key holds its own copy.
    OPENSSL_cleanse(secret.data(), secret.size());
    auto key = SymmetricKey::fromBytes(derived);
    OPENSSL_cleanse(derived.data(), derived.size());
    return *key;
}

} // namespace

SessionCipher::SessionCipher(const PairingIdentity& local, ByteView remotePublicKeyData)
    : symmetricKey_(deriveKey(local, remotePublicKeyData)) {}

Bytes SessionCipher::seal(ByteView plaintext) const {
    return chaChaPoly::seal(plaintext, symmetricKey_);
}

void SessionCipher::sealAppending(ByteView plaintext, Bytes& out) const {
    chaChaPoly::sealAppending(plaintext, symmetricKey_, out);
}

void SessionCipher::sealInPlace(std::span<std::uint8_t> box) const {
    chaChaPoly::sealInPlace(box, symmetricKey_);
}

Bytes SessionCipher::open(ByteView combined) const {
    try {
        // Every CryptoError, whatever its cause, reaches the caller as tampering, so callers
        // handle a single failure case.
        return chaChaPoly::open(combined, symmetricKey_);
    } catch (const CryptoError&) {
        throw PairingError(PairingError::Case::tampered);
    }
}

std::span<std::uint8_t> SessionCipher::openInPlace(std::span<std::uint8_t> combined) const {
    try {
        return chaChaPoly::openInPlace(combined, symmetricKey_);
    } catch (const CryptoError&) {
        throw PairingError(PairingError::Case::tampered);
    }
}

} // namespace quorlin
