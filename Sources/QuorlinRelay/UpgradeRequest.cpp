/*
 * Decides the answer to a connection's opening HTTP request from its target path, whether it is a
 * WebSocket upgrade, and its offered subprotocol list.
 */
#include "QuorlinRelay/UpgradeRequest.hpp"

#include <algorithm>

namespace quorlin::relay {

namespace {

std::string_view trimmed(std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
        item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
        item.remove_suffix(1);
    return item;
}

bool offers(std::string_view offered) {
    // The <= lets an empty list still test one empty item.
    for (std::size_t at = 0; at <= offered.size();) {
        // When no comma remains, find gives npos and min clamps it to the end. Setting at to size
        // + 1 then ends the loop. For example, "a, quorlin-relay-1" tests "a", then "
        // quorlin-relay-1", which trimming turns into a match.
        const auto comma = std::min(offered.find(',', at), offered.size());
        if (trimmed(offered.substr(at, comma - at)) == UpgradeRequest::subprotocol)
            return true;
        at = comma + 1;
    }
    return false;
}

} // namespace

UpgradeRequest::Verdict UpgradeRequest::judge(
    std::string_view target, bool isWebSocketUpgrade, std::string_view offeredProtocols) noexcept {
    // Without a '?', find gives npos and the whole target is compared. The comparison is exact, so
    // "/relay/x" is notFound.
    if (target.substr(0, target.find('?')) != path)
        return Verdict::notFound;
    return isWebSocketUpgrade && offers(offeredProtocols) ? Verdict::upgrade : Verdict::badRequest;
}

} // namespace quorlin::relay
