/*
 * Supplies the real wall clock and a coroutine sleep for code that takes both as replaceable
 * functions.
 */
#include "QuorlinCore/Async/Clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlin {

Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

Sleep systemSleep() {
    return [](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
        // The timer runs on the awaiting coroutine's own executor.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(duration);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

} // namespace quorlin
