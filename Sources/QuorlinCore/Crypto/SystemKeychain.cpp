/*
 * Maps the KeychainBacking calls onto the Secret Service item functions, naming each item by
 * service and account. Every status other than success and item-not-found becomes a
 * KeychainBackingError carrying that status and its detail.
 */
#include "QuorlinCore/Crypto/SystemKeychain.hpp"

#include "QuorlinCore/Crypto/KeychainBackingError.hpp"

namespace quorlin {
namespace {

secretService::ItemName nameOf(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
}

} // namespace

std::optional<Bytes> SystemKeychain::lookup(std::string_view service, std::string_view account) const {
    auto found = secretService::lookup(nameOf(service, account), limits_);
    // A missing item is an ordinary answer here, not an error.
    if (found.status == keychainStatus::itemNotFound) {
        return std::nullopt;
    }
    if (found.status != keychainStatus::success) {
        throw KeychainBackingError(found.status, found.detail);
    }
    return std::move(found.bytes);
}

void SystemKeychain::write(ByteView bytes, std::string_view service, std::string_view account) {
    const auto name = nameOf(service, account);
    // Update comes first, and only itemNotFound falls through to add. A write to an existing item
    // therefore replaces its secret instead of adding another item.
    const auto updated = secretService::update(bytes, name, limits_);
    if (updated.status == keychainStatus::success) {
        return;
    }
    if (updated.status != keychainStatus::itemNotFound) {
        throw KeychainBackingError(updated.status, updated.detail);
    }
    const auto added = secretService::add(bytes, name, limits_);
    if (added.status != keychainStatus::success) {
        throw KeychainBackingError(added.status, added.detail);
    }
}

void SystemKeychain::remove(std::string_view service, std::string_view account) {
    const auto removed = secretService::remove(nameOf(service, account), limits_);
    // Counting itemNotFound as success makes a second removal harmless.
    if (removed.status != keychainStatus::success && removed.status != keychainStatus::itemNotFound) {
        throw KeychainBackingError(removed.status, removed.detail);
    }
}

} // namespace quorlin
