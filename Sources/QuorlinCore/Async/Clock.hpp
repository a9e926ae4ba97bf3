#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace quorlin {

namespace asio = boost::asio;

// Reads the current date and time. Injected wherever time stamps are taken, so that tests can
// fix them.
using Clock = std::function<Date()>;

// Waits for a duration on a monotonic clock; fails (operation_aborted) when the waiting task is
// cancelled. Injected wherever code waits, so that tests can run on virtual time.
using Sleep = std::function<asio::awaitable<void>(std::chrono::nanoseconds duration)>;

// The system's wall clock.
Clock systemClock();

// A sleep on the system's monotonic clock, on the executor of the waiting task, with no
// tolerance added.
Sleep systemSleep();

} // namespace quorlin
