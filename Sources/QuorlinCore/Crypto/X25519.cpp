/*
 * Wraps OpenSSL's X25519 while the key objects keep only raw 32-byte arrays. Every operation
 * rebuilds an EVP_PKEY from those bytes, uses it and drops it. Parsing checks the length first and
 * then lets OpenSSL accept the bytes. Both generation and parsing read the public key back from
 * OpenSSL.
 */
#include "QuorlinCore/Crypto/X25519.hpp"

#include "QuorlinCore/Crypto/OpenSslHandles.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace quorlin {
namespace {

openssl::Pkey privateKeyHandle(ByteView raw) {
    openssl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key)
        openssl::fail("X25519 private key refused");
    return key;
}

openssl::Pkey publicKeyHandle(ByteView raw) {
    openssl::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key)
        openssl::fail("X25519 public key refused");
    return key;
}

// Reads the 32 public bytes out of an OpenSSL key; any reported length other than 32 counts as
// failure.
X25519PublicKey::Storage publicOf(EVP_PKEY* key) {
    X25519PublicKey::Storage raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
        openssl::fail("X25519 public key unavailable");
    }
    return raw;
}

} // namespace

X25519PublicKey X25519PublicKey::fromRaw(ByteView raw) {
    if (raw.size() != size) {
        throw CryptoError("X25519 public key must be 32 bytes, not " + std::to_string(raw.size()));
    }
    // This handle is built only so OpenSSL checks the bytes and is then dropped. A refusal ends
    // the call before any key object exists.
    publicKeyHandle(raw);
    Storage storage;
    std::copy(raw.begin(), raw.end(), storage.begin());
    return X25519PublicKey(storage);
}

// Both members start zeroed only so that they exist; both are overwritten below from the generated
// key.
X25519PrivateKey::X25519PrivateKey() : raw_{}, publicKey_(X25519PublicKey::Storage{}) {
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
        openssl::fail("X25519 key generation failed");
    }
    const openssl::Pkey key(generated);
    std::size_t length = raw_.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), raw_.data(), &length) != 1 || length != raw_.size()) {
        openssl::fail("X25519 private key unavailable");
    }
    publicKey_ = X25519PublicKey(publicOf(key.get()));
}

X25519PrivateKey::~X25519PrivateKey() {
    OPENSSL_cleanse(raw_.data(), raw_.size());
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != size) {
        throw CryptoError("X25519 private key must be 32 bytes, not " + std::to_string(raw.size()));
    }
    const auto key = privateKeyHandle(raw);
    Storage storage;
    std::copy(raw.begin(), raw.end(), storage.begin());
    X25519PrivateKey result(storage, X25519PublicKey(publicOf(key.get())));
    // Wipes the stack copy once the result holds its own.
    OPENSSL_cleanse(storage.data(), storage.size());
    return result;
}

Bytes X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
    // Both handles are recreated from raw bytes for this call alone. The object therefore holds no
    // OpenSSL state and copies as plain arrays.
    const auto own = privateKeyHandle(raw_);
    const auto other = publicKeyHandle(peer.rawRepresentation());
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1) {
        openssl::fail("X25519 key agreement could not start");
    }
    Bytes secret(32);
    std::size_t length = secret.size();
    // OpenSSL refuses an all-zero result, which a peer key of small order produces.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
        // The buffer is wiped before failing, so no partial output survives.
        OPENSSL_cleanse(secret.data(), secret.size());
        openssl::fail("X25519 key agreement failed");
    }
    return secret;
}

bool operator==(const X25519PrivateKey& a, const X25519PrivateKey& b) {
    // Only the private bytes are compared, in constant time; the public key follows from them.
    return CRYPTO_memcmp(a.raw_.data(), b.raw_.data(), X25519PrivateKey::size) == 0;
}

} // namespace quorlin
