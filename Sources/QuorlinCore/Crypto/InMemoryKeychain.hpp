#pragma once

#include "QuorlinCore/Crypto/KeychainBacking.hpp"

#include <map>
#include <mutex>
#include <string>

namespace quorlin {

// A keychain held in memory, for tests of the stores. Each operation is atomic with respect to the
// others, so one instance may be shared between threads. Never throws.
class InMemoryKeychain final : public KeychainBacking {
public:
    InMemoryKeychain() = default;

    std::optional<Bytes> lookup(std::string_view service, std::string_view account) const override;
    void write(ByteView bytes, std::string_view service, std::string_view account) override;
    void remove(std::string_view service, std::string_view account) override;

private:
    // The key of an item is the service, one NUL character and the account, joined.
    static std::string key(std::string_view service, std::string_view account);

    mutable std::mutex lock_;
    std::map<std::string, Bytes> storage_;
};

} // namespace quorlin
