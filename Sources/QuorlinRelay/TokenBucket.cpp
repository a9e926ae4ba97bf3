#include "QuorlinRelay/TokenBucket.hpp"

#include <algorithm>

namespace quorlin::relay {

TokenBucket::TokenBucket(std::uint64_t ratePerSecond, std::uint64_t burst, Clock::time_point now) noexcept
    : rate_(static_cast<double>(ratePerSecond)), burst_(static_cast<double>(burst)), tokens_(burst_), last_(now) {}

bool TokenBucket::take(std::uint64_t cost, Clock::time_point now) noexcept {
    if (now > last_) {
        const std::chrono::duration<double> elapsed = now - last_;
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
        last_ = now;
    }
    const auto wanted = static_cast<double>(cost);
    if (tokens_ < wanted)
        return false;
    tokens_ -= wanted;
    return true;
}

} // namespace quorlin::relay
