/*
 * Gets a role's endpoint key through two injected keychain operations; system() binds them to the
 * secret service with default limits. loadOrCreateSecretKey reads first and only adds a new random
 * key when no item exists.
 */
#include "QuorlinCore/Crypto/IrohIdentity.hpp"

#include "QuorlinCore/Coding/SecureRandom.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"

namespace quorlin {

secretService::ItemName IrohIdentity::Keychain::baseQuery(std::string_view account) {
    return {std::string(service), std::string(account)};
}

IrohIdentity::Keychain IrohIdentity::Keychain::system() {
    Keychain keychain;
    keychain.read = [](std::string_view account) {
        auto found = secretService::lookup(baseQuery(account), secretService::Limits{});
        return ReadResult{found.status, std::move(found.bytes)};
    };
    keychain.add = [](ByteView key, std::string_view account) {
        return secretService::add(key, baseQuery(account), secretService::Limits{}).status;
    };
    return keychain;
}

Bytes IrohIdentity::loadOrCreateSecretKey(Role role) {
    return loadOrCreateSecretKey(role, Keychain::system());
}

Bytes IrohIdentity::loadOrCreateSecretKey(Role role, const Keychain& keychain) {
    const std::string_view account = rawValue(role);
    auto found = keychain.read(account);
    // Only itemNotFound leads to a new key. Any other failed status throws, so a locked or
    // refusing keyring never causes a stored key to be replaced.
    if (found.status == keychainStatus::itemNotFound) {
        Bytes key = newSecretKey();
        const std::int32_t added = keychain.add(key, account);
        // When the add fails, the new key is discarded and never returned.
        if (added != keychainStatus::success) {
            throw IrohIdentityError::keychain(added);
        }
        return key;
    }
    if (found.status != keychainStatus::success) {
        throw IrohIdentityError::keychain(found.status);
    }
    // A successful read without bytes, or with other than 32, throws; the item is left as it is.
    if (!found.bytes || found.bytes->size() != keySize) {
        throw IrohIdentityError::storedKeyUnusable();
    }
    return std::move(*found.bytes);
}

Bytes IrohIdentity::newSecretKey() {
    return secureRandom::bytes(keySize);
}

} // namespace quorlin
