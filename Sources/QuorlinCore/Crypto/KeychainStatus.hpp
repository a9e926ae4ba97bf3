#pragma once

#include <cstdint>
#include <string_view>

namespace quorlin::keychainStatus {

// The status codes of keychain operations. Callers branch on the first two; the rest are our own
// fixed codes for the ways the Secret Service can refuse, so that an error always carries one
// number that names what went wrong.
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
// The collection holding the item is locked and stayed locked: the unlock prompt was dismissed or
// could not be shown.
inline constexpr std::int32_t locked = -25308;
// No keyring to talk to: no session bus, no secret service on it, no default collection, or no
// answer within the time limit.
inline constexpr std::int32_t unavailable = -25291;
// Any other refusal of the secret service.
inline constexpr std::int32_t failed = -26276;

// A short English description of a status, for error texts and logs of developers.
constexpr std::string_view description(std::int32_t status) {
    switch (status) {
    case success:
        return "success";
    case itemNotFound:
        return "the keyring holds no such item";
    case locked:
        return "the keyring is locked";
    case unavailable:
        return "no keyring is available";
    case failed:
        return "the keyring refused the request";
    default:
        return "unknown keyring status";
    }
}

} // namespace quorlin::keychainStatus
