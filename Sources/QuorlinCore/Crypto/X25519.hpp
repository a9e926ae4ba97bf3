#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Crypto/CryptoError.hpp"

#include <array>
#include <cstdint>

namespace quorlin {

// An X25519 public key (RFC 7748) in its raw 32-byte form.
class X25519PublicKey {
public:
    static constexpr std::size_t size = 32;
    using Storage = std::array<std::uint8_t, size>;

    // Reads a raw public key; throws CryptoError unless `raw` is 32 bytes the library accepts.
    static X25519PublicKey fromRaw(ByteView raw);

    const Storage& rawRepresentation() const { return raw_; }
    Bytes rawBytes() const { return {raw_.begin(), raw_.end()}; }

    friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;

private:
    explicit X25519PublicKey(const Storage& raw) : raw_(raw) {}
    friend class X25519PrivateKey;
    Storage raw_;
};

// An X25519 private key with its public key. Its raw bytes are wiped when it goes away.
class X25519PrivateKey {
public:
    static constexpr std::size_t size = 32;

    // A fresh key from the secure random source.
    X25519PrivateKey();
    X25519PrivateKey(const X25519PrivateKey&) = default;
    X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
    ~X25519PrivateKey();

    // Reads a raw private key; throws CryptoError unless `raw` is 32 bytes the library accepts.
    static X25519PrivateKey fromRaw(ByteView raw);

    // The 32 raw bytes, the form a store keeps.
    Bytes rawRepresentation() const { return {raw_.begin(), raw_.end()}; }

    const X25519PublicKey& publicKey() const { return publicKey_; }

    // The 32-byte shared secret with a peer's public key. Throws CryptoError when the agreement
    // fails, among others for a peer key of small order (the secret would be all zeros).
    Bytes sharedSecret(const X25519PublicKey& peer) const;

    // Compares in constant time.
    friend bool operator==(const X25519PrivateKey& a, const X25519PrivateKey& b);

private:
    using Storage = std::array<std::uint8_t, size>;
    X25519PrivateKey(const Storage& raw, const X25519PublicKey& publicKey)
        : raw_(raw), publicKey_(publicKey) {}

    Storage raw_;
    X25519PublicKey publicKey_;
};

} // namespace quorlin
