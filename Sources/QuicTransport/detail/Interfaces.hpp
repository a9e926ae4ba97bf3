#pragma once

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace quictransport::detail {

// The addresses of the interfaces that are up, of one family, that a peer elsewhere could dial:
// no loopback, link-local or unspecified ones.
std::vector<boost::asio::ip::address> interfaceAddresses(bool v6);

} // namespace quictransport::detail
