#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// Checks a pairing request against the host's current pairing session.
struct PairingGate {
    // True when the request carries a token and it is not the current one. A request without a
    // token is never stale; the user's approval is what admits it.
    static bool isStale(const std::optional<std::string>& requestToken, std::string_view currentToken) {
        return requestToken.has_value() && *requestToken != currentToken;
    }
};

} // namespace quorlin
