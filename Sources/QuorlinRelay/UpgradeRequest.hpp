#pragma once

#include <string_view>

namespace quorlin::relay {

// What the relay makes of the HTTP request that opens a connection (docs/relay.md, "Connection").
class UpgradeRequest {
public:
    static constexpr std::string_view path = "/relay";
    static constexpr std::string_view subprotocol = "quorlin-relay-1";

    enum class Verdict {
        upgrade,    // a WebSocket upgrade at the relay's path offering the subprotocol
        notFound,   // another path: HTTP 404
        badRequest, // the relay's path, but no WebSocket upgrade offering the subprotocol: HTTP 400
    };

    // `target` is the request target (a query is ignored), `offeredProtocols` the
    // Sec-WebSocket-Protocol header (a comma-separated list).
    static Verdict judge(std::string_view target, bool isWebSocketUpgrade, std::string_view offeredProtocols) noexcept;
};

} // namespace quorlin::relay
