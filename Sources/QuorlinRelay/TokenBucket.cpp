/*
 * Keeps a fractional token count that refill() tops up from the time elapsed since last_, capped
 * at burst_. Every public call refills first. A time earlier than last_ adds nothing and leaves
 * last_ unchanged. take() is all or nothing, charge() may drive the count below zero, and
 * debtClearsIn() turns a negative count into a wait.
 */
#include "QuorlinRelay/TokenBucket.hpp"

#include <algorithm>

namespace quorlin::relay {

TokenBucket::TokenBucket(std::uint64_t ratePerSecond, std::uint64_t burst, Clock::time_point now) noexcept
    : rate_(static_cast<double>(ratePerSecond)), burst_(static_cast<double>(burst)), tokens_(burst_),
      last_(now) {}

void TokenBucket::refill(Clock::time_point now) noexcept {
    if (now > last_) {
        const std::chrono::duration<double> elapsed = now - last_;
        // For example, rate 100 and burst 50 with 40 tokens after 0.2 s give 40 + 20 = 60, which
        // is capped to 50.
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
        last_ = now;
    }
}

void TokenBucket::charge(std::uint64_t cost, Clock::time_point now) noexcept {
    refill(now);
    tokens_ -= static_cast<double>(cost);
}

TokenBucket::Clock::duration TokenBucket::debtClearsIn(Clock::time_point now) noexcept {
    refill(now);
    if (tokens_ >= 0)
        return Clock::duration::zero();
    // Rounded up, so waiting that long always clears the debt.
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

bool TokenBucket::take(std::uint64_t cost, Clock::time_point now) noexcept {
    refill(now);
    const auto wanted = static_cast<double>(cost);
    if (tokens_ < wanted)
        return false;
    tokens_ -= wanted;
    return true;
}

} // namespace quorlin::relay
