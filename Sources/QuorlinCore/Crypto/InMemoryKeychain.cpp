/*
 * Keeps keychain items in one locked map whose key joins service and account; lookup copies out,
 * write replaces, remove erases.
 */
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"

namespace quorlin {

std::string InMemoryKeychain::key(std::string_view service, std::string_view account) {
    std::string joined;
    joined.reserve(service.size() + 1 + account.size());
    joined.append(service);
    // The NUL keeps pairs apart: ("ab","c") gives "ab\0c", ("a","bc") gives "a\0bc".
    joined.push_back('\0');
    joined.append(account);
    return joined;
}

std::optional<Bytes> InMemoryKeychain::lookup(std::string_view service, std::string_view account) const {
    const std::lock_guard guard(lock_);
    const auto found = storage_.find(key(service, account));
    if (found == storage_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void InMemoryKeychain::write(ByteView bytes, std::string_view service, std::string_view account) {
    const std::lock_guard guard(lock_);
    // Writing an existing item replaces its bytes.
    storage_[key(service, account)] = Bytes(bytes.begin(), bytes.end());
}

void InMemoryKeychain::remove(std::string_view service, std::string_view account) {
    const std::lock_guard guard(lock_);
    // Removing a missing item does nothing.
    storage_.erase(key(service, account));
}

} // namespace quorlin
