/*
 * Builds the what() text once at construction, pairing a keychain status with its description;
 * what() just returns that text.
 */
#include "QuorlinCore/Crypto/IrohIdentityError.hpp"

#include "QuorlinCore/Crypto/KeychainStatus.hpp"

namespace quorlin {

IrohIdentityError::IrohIdentityError(Case which, std::int32_t status) : case_(which), status_(status) {
    if (which == Case::storedKeyUnusable) {
        text_ = "the endpoint key stored in the keychain is not 32 bytes long";
    } else {
        text_ = "the keychain refused the endpoint key (status " + std::to_string(status) + ": " +
                std::string(keychainStatus::description(status)) + ")";
    }
}

} // namespace quorlin
