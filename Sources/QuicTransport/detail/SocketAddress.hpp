#pragma once

#include <boost/asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quictransport::detail {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// "192.0.2.7:4433" or "[2001:db8::7]:4433" (a scope may follow the IPv6 address after '%').
std::optional<UdpEndpoint> parseSocketAddress(std::string_view text);
std::string formatSocketAddress(const UdpEndpoint& endpoint);

// IPv4-mapped IPv6 addresses are dialled as the IPv4 address they carry.
UdpEndpoint unmapped(const UdpEndpoint& endpoint);

} // namespace quictransport::detail
