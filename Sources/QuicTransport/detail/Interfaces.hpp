#pragma once

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace quictransport::detail {

// The addresses of the interfaces that are up, of one family, that a peer elsewhere could dial:
// no loopback, link-local or unspecified ones. Best first: stable IPv6 addresses before temporary
// (privacy) ones, deprecated ones last, so that a short list taken from the front keeps the ones
// that last.
std::vector<boost::asio::ip::address> interfaceAddresses(bool v6);

} // namespace quictransport::detail
