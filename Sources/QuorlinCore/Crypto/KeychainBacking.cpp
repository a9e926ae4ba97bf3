/*
 * read forwards to lookup but turns a KeychainBackingError into an absent item; other exceptions
 * pass through.
 */
#include "QuorlinCore/Crypto/KeychainBacking.hpp"

#include "QuorlinCore/Crypto/KeychainBackingError.hpp"

namespace quorlin {

std::optional<Bytes> KeychainBacking::read(std::string_view service, std::string_view account) const {
    try {
        return lookup(service, account);
    } catch (const KeychainBackingError&) {
        return std::nullopt;
    }
}

} // namespace quorlin
