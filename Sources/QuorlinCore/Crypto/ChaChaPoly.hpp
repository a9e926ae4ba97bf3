#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Crypto/CryptoError.hpp"
#include "QuorlinCore/Crypto/SymmetricKey.hpp"

namespace quorlin::chaChaPoly {

// Sizes of the combined form: nonce, then ciphertext as long as the plaintext, then tag.
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t overhead = nonceSize + tagSize;

// Seals `plaintext` (RFC 8439, no associated data) under a fresh random nonce and returns the
// combined form. Throws CryptoError when OpenSSL fails and SecureRandomError without a nonce.
Bytes seal(ByteView plaintext, const SymmetricKey& key);

// The same, appending the combined form to `out`, so that a caller can put a header in front
// without copying the sealed bytes again.
void sealAppending(ByteView plaintext, const SymmetricKey& key, Bytes& out);

// Seals where the bytes lie: `box` is room for the nonce, then the plaintext, then room for the
// tag; afterwards it holds the combined form. Throws like seal, leaving the box's contents open.
void sealInPlace(std::span<std::uint8_t> box, const SymmetricKey& key);

// Seals under the given nonce. Only for known-answer tests: a nonce must never be used twice
// with one key, which the random-nonce forms above make sure of.
Bytes sealWithNonce(ByteView plaintext, const SymmetricKey& key, ByteView nonce,
                    ByteView associatedData = {});

// Opens a combined form; throws CryptoError when it is shorter than nonce and tag or the tag
// does not verify. Nothing of the plaintext is returned then.
Bytes open(ByteView combined, const SymmetricKey& key, ByteView associatedData = {});

// Opens a combined form where it lies: the plaintext replaces the ciphertext and the returned
// span points at it. Throws like open; the ciphertext is then wiped.
std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> combined, const SymmetricKey& key);

} // namespace quorlin::chaChaPoly
