/*
 * Formats a keychain status and optional keyring detail into the exception text, keeping the
 * number for callers.
 */
#include "QuorlinCore/Crypto/KeychainBackingError.hpp"

#include "QuorlinCore/Crypto/KeychainStatus.hpp"

namespace quorlin {
namespace {

std::string describe(std::int32_t status, const std::string& detail) {
    std::string text = "keychain error " + std::to_string(status) + ": ";
    text += keychainStatus::description(status);
    // Status -25308 without detail gives "keychain error -25308: the keyring is locked".
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

} // namespace

KeychainBackingError::KeychainBackingError(std::int32_t status, const std::string& detail)
    : std::runtime_error(describe(status, detail)), status_(status) {}

} // namespace quorlin
