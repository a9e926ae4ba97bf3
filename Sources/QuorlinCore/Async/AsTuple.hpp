#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlin {

// The completion token of an awaited operation whose outcome, error code included, comes back as
// a tuple instead of an exception.
inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace quorlin
