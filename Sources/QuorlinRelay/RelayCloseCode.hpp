#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>

namespace quorlin::relay {

// The WebSocket close codes the relay ends a client's connection with.
enum RelayCloseCode : std::uint16_t {
    proofFailed = 4001,
    protocolError = 4002,
    tokenRefused = 4003,
    timedOut = 4008,
    replacedByNewer = 4009,
};

// The completion token of an awaited operation whose outcome, error code included, comes back as
// a tuple instead of an exception.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace quorlin::relay
