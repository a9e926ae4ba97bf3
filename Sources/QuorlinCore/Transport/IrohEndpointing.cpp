/*
 * Default behaviours for an endpoint that cannot observe network changes: its address never
 * changes, and every address counts as reachable.
 */
#include "QuorlinCore/Transport/IrohEndpointing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlin {

asio::awaitable<IrohNodeAddress> IrohEndpointing::nextLocalAddress(IrohNodeAddress current) {
    // Nothing ever changes: wait for the cancellation.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return current;
}

bool IrohEndpointing::canBeReachedAt(const IrohNodeAddress&) const {
    return true;
}

} // namespace quorlin
