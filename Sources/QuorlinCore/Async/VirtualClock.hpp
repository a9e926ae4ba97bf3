#pragma once

#include "QuorlinCore/Async/Clock.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace quorlin {

// Time that moves only when a test moves it: a wall clock fixed at a chosen date, and sleeps
// that end when `advance` passes their deadline. The `Clock` and `Sleep` it hands out stay
// usable after the VirtualClock itself is gone (their sleeps then never end unless cancelled).
// Safe to use from any thread.
class VirtualClock {
public:
    // 2024-01-01 00:00:00 UTC: any fixed date will do, this one reads well in failures.
    static constexpr Date defaultStart{std::chrono::seconds(1'704'067'200)};

    explicit VirtualClock(Date start = defaultStart);

    Clock clock() const;
    Sleep sleep() const;

    Date now() const;

    // Moves time forward; every sleep whose deadline is reached ends (its task resumes on its
    // own executor), earliest deadline first.
    void advance(std::chrono::nanoseconds by);

    // The durations asked of `sleep`, in the order asked.
    std::vector<std::chrono::nanoseconds> requestedSleeps() const;

    // How many sleeps are waiting now.
    std::size_t pendingSleeps() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quorlin
