/*
 * Holds a 32-byte key and wipes it in the destructor. Bytes coming from outside pass through a
 * stack buffer that is wiped as well.
 */
#include "QuorlinCore/Crypto/SymmetricKey.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace quorlin {

SymmetricKey::~SymmetricKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::optional<SymmetricKey> SymmetricKey::fromBytes(ByteView bytes) {
    if (bytes.size() != size)
        return std::nullopt;
    Storage storage;
    std::copy(bytes.begin(), bytes.end(), storage.begin());
    SymmetricKey key(storage);
    // The key owns its copy now, so the stack buffer must not keep the bytes.
    OPENSSL_cleanse(storage.data(), storage.size());
    return key;
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), SymmetricKey::size) == 0;
}

} // namespace quorlin
