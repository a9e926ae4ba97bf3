#pragma once

#include <boost/asio/ip/udp.hpp>

#include <string_view>

namespace quictransport {

// A mapping of the endpoint's UDP port that the router in front of it granted: through it,
// peers outside the local network reach the endpoint at `publicAddress`.
struct PortMapping {
    enum class Protocol { pcp, natPmp, upnp };
    Protocol protocol = Protocol::pcp;
    boost::asio::ip::udp::endpoint publicAddress;

    friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// "PCP", "NAT-PMP" or "UPnP".
std::string_view protocolName(PortMapping::Protocol protocol) noexcept;

} // namespace quictransport
