#pragma once

#include "QuorlinCore/Crypto/KeychainBacking.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// The pairing payload of the host a client last paired with, kept as its JSON in one keychain
// item. For the client side; the host does not use it.
// Threads: it blocks for as long as its backing does (see SystemKeychain.hpp).
class PairingPayloadStore {
public:
    static constexpr std::string_view account = "client-paired-host";

    PairingPayloadStore(std::shared_ptr<KeychainBacking> backing, std::string service);

    // Throws the JSON writer's error or the backing's (KeychainBackingError).
    void save(const PairingPayload& payload) const;
    // Absent when there is no item or its bytes are not a payload. Never throws.
    std::optional<PairingPayload> load() const;
    // Throws the backing's error.
    void clear() const;

    const std::string& service() const { return service_; }

private:
    std::shared_ptr<KeychainBacking> backing_;
    std::string service_;
};

} // namespace quorlin
