#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Crypto/CryptoError.hpp"

namespace quorlin::hkdf {

// HKDF-SHA256 (RFC 5869), extract then expand: `length` bytes derived from the input key
// material with `salt` and `info` (either may be empty). Throws CryptoError when OpenSSL fails
// or `length` exceeds 255 * 32 bytes.
Bytes sha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

} // namespace quorlin::hkdf
