#include "QuorlinCore/Crypto/FirstLoadedSecretKey.hpp"

#include <openssl/crypto.h>

namespace quorlin {

FirstLoadedSecretKey::~FirstLoadedSecretKey() {
    if (loaded_) {
        OPENSSL_cleanse(loaded_->data(), loaded_->size());
    }
}

Bytes FirstLoadedSecretKey::value() {
    const std::lock_guard guard(lock_);
    if (!loaded_) {
        loaded_ = load_();
    }
    return *loaded_;
}

} // namespace quorlin
