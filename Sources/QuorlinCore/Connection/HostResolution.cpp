/*
 * Turns a host and port into TCP endpoints for a coroutine, giving back an error code paired with
 * the endpoints instead of throwing. A literal IP address yields one endpoint at once. A name goes
 * to an asynchronous resolver that a steady timer cancels at the deadline, and the result is then
 * reported as timed_out.
 */
#include "QuorlinCore/Connection/HostResolution.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace quorlin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<std::pair<boost::system::error_code, std::vector<tcp::endpoint>>>
resolveHost(std::string host, std::uint16_t port, asio::steady_timer::time_point deadline) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (!error)
        co_return std::pair{error, std::vector{tcp::endpoint(address, port)}};

    auto executor = co_await asio::this_coro::executor;
    // Shared with the deadline's handler, which may still run after this frame is gone.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([resolver, timedOut](boost::system::error_code waitError) {
        if (waitError)
            return;
        *timedOut = true;
        resolver->cancel();
    });
    const std::string service = std::to_string(port);
    auto [resolveError, results] =
        co_await resolver->async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    // This is checked before resolveError because the deadline's cancellation ends the lookup with
    // an abort error, which is reported here as timed_out instead.
    if (*timedOut)
        co_return std::pair{boost::system::error_code(asio::error::timed_out), std::vector<tcp::endpoint>{}};
    if (resolveError)
        co_return std::pair{resolveError, std::vector<tcp::endpoint>{}};
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    co_return std::pair{boost::system::error_code{}, std::move(endpoints)};
}

} // namespace quorlin
