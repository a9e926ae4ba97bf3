#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Crypto/SecretServiceItems.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quorlin {

// The 32-byte secret key from which each end binds its transport endpoint, kept in one keychain
// item per role (service "com.ruvo.quorlin.iroh", the role's raw text as account, the raw bytes as
// secret) so that an endpoint keeps its identity across restarts.
//
// Threads: the keychain operations block (D-Bus, maybe an unlock prompt). Call
// loadOrCreateSecretKey only where blocking is allowed: the blocking pool that binds endpoints,
// never the transport's event loop or the GUI thread.
class IrohIdentity {
public:
    IrohIdentity() = delete;

    enum class Role { host, client };

    static constexpr std::string_view service = "com.ruvo.quorlin.iroh";
    static constexpr std::size_t keySize = 32;

    // The two keychain operations the key needs, as values so tests can stand in for the keyring.
    struct Keychain {
        struct ReadResult {
            std::int32_t status = 0;
            std::optional<Bytes> bytes;
        };

        // The item of `account`: its status (KeychainStatus.hpp) and bytes.
        std::function<ReadResult(std::string_view account)> read;
        // Adds an item with `key` under `account`; returns the status.
        std::function<std::int32_t(ByteView key, std::string_view account)> add;

        // The user's keyring (blocking; see SecretServiceItems.hpp).
        static Keychain system();
        // The name of the role's item: the service above and `account`, nothing else.
        static secretService::ItemName baseQuery(std::string_view account);
    };

    // The stored key of `role`; with no item, a new key is made, added and returned. An existing
    // item is never changed, not even when it is unusable. Throws IrohIdentityError.
    static Bytes loadOrCreateSecretKey(Role role);
    static Bytes loadOrCreateSecretKey(Role role, const Keychain& keychain);

    // 32 new bytes from the secure random source only; throws SecureRandomError when there is none
    // rather than make a guessable key.
    static Bytes newSecretKey();
};

template <> struct RawValues<IrohIdentity::Role> {
    static constexpr std::array table{std::pair{IrohIdentity::Role::host, std::string_view{"host"}},
                                      std::pair{IrohIdentity::Role::client, std::string_view{"client"}}};
};

} // namespace quorlin
