/*
 * Maps a 1-based retry number onto the backoff table: retry 1 waits 1 s, retry 5 waits 16 s, and
 * retry 6 gets nothing.
 */
#include "QuorlinCore/Transport/TransportRetryPolicy.hpp"

namespace quorlin::TransportRetryPolicy {

std::optional<std::chrono::seconds> delay(std::int64_t afterRetryCount) {
    if (afterRetryCount < 1 || afterRetryCount > static_cast<std::int64_t>(backoffSeconds.size()))
        return std::nullopt;
    return std::chrono::seconds(backoffSeconds[static_cast<std::size_t>(afterRetryCount - 1)]);
}

} // namespace quorlin::TransportRetryPolicy
