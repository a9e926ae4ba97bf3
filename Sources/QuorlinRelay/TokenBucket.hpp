#pragma once

#include <chrono>
#include <cstdint>

namespace quorlin::relay {

// A token bucket: `rate` tokens per second flow in up to `burst`; what is taken must be there.
// Starts full. Time is passed in, so tests need no clock.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(std::uint64_t ratePerSecond, std::uint64_t burst, Clock::time_point now) noexcept;

    // Takes `cost` tokens if the bucket holds them at `now`; else takes nothing.
    bool take(std::uint64_t cost, Clock::time_point now) noexcept;

    // Takes `cost` tokens whatever the bucket holds, going into debt if need be.
    void charge(std::uint64_t cost, Clock::time_point now) noexcept;

    // How long from `now` until the bucket is out of debt; zero when it is not in debt.
    Clock::duration debtClearsIn(Clock::time_point now) noexcept;

private:
    void refill(Clock::time_point now) noexcept;

    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

} // namespace quorlin::relay
