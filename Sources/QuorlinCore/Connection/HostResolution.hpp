#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorlin {

// The addresses of `host` (an IP address, taken as it is, or a name, looked up) at `port`,
// looked up on the calling task's executor and given up (timed_out) at `deadline`.
boost::asio::awaitable<std::pair<boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>>>
resolveHost(std::string host, std::uint16_t port, boost::asio::steady_timer::time_point deadline);

} // namespace quorlin
