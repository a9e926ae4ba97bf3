#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <optional>
#include <string_view>

namespace quorlin {

// Small secrets kept as keychain items, one item per service and account. The stores reach the
// keychain only through this, so their logic runs unchanged over the real keyring or a map in memory.
class KeychainBacking {
public:
    virtual ~KeychainBacking() = default;

    // The item's bytes; absent when there is no such item and on every failure. Never throws.
    std::optional<Bytes> read(std::string_view service, std::string_view account) const;

    // The item's bytes, or absent when there is no such item. Throws KeychainBackingError when the
    // keychain could not be asked (locked, no keyring, ...), so that a caller can tell a failed read
    // from a missing item and leave an item it could not read alone.
    virtual std::optional<Bytes> lookup(std::string_view service, std::string_view account) const = 0;

    // Afterwards the item holds exactly `bytes`, replaced if it existed, created otherwise.
    // Throws KeychainBackingError.
    virtual void write(ByteView bytes, std::string_view service, std::string_view account) = 0;

    // Afterwards no such item exists; a missing item is no error. Throws KeychainBackingError.
    // (The platform's name for this is a C++ keyword.)
    virtual void remove(std::string_view service, std::string_view account) = 0;
};

} // namespace quorlin
