/*
 * Loads the key under the lock on first use and keeps it; hasKey_ lets later calls skip `around`,
 * and the destructor wipes the kept copy.
 */
#include "QuorlinCore/Crypto/FirstLoadedSecretKey.hpp"

#include <openssl/crypto.h>

namespace quorlin {

FirstLoadedSecretKey::~FirstLoadedSecretKey() {
    if (loaded_) {
        OPENSSL_cleanse(loaded_->data(), loaded_->size());
    }
}

Bytes FirstLoadedSecretKey::value() {
    // Once a key is kept, calls skip the wrapper.
    if (!around_ || hasKey_.load())
        return loadedValue();
    Bytes key;
    around_([&] { key = loadedValue(); });
    return key;
}

Bytes FirstLoadedSecretKey::loadedValue() {
    const std::lock_guard guard(lock_);
    if (!loaded_) {
        loaded_ = load_();
        hasKey_ = true;
    }
    return *loaded_;
}

} // namespace quorlin
