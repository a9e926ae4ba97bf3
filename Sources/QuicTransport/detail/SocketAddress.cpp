/*
 * Converts between UDP endpoints and "host:port" text, requiring IPv6 hosts in brackets and IPv4
 * hosts without them, and turns IPv4-mapped IPv6 endpoints back into plain IPv4 ones. Parsing
 * splits host and port by hand, checks the port with from_chars, and leaves the address itself to
 * Asio's make_address.
 */
#include "QuicTransport/detail/SocketAddress.hpp"

#include <charconv>

namespace quictransport::detail {

std::optional<UdpEndpoint> parseSocketAddress(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // A second colon outside brackets means an unbracketed IPv6 address, which is refused; for
        // example "::1:80" yields nullopt.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars must consume the whole port and the value must lie in 1..65535, so "80x", "0",
    // "70000" and an empty port all yield nullopt.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) {
        return std::nullopt;
    }
    const bool bracketed = !text.empty() && text.front() == '[';
    // Brackets around an IPv4 address are refused as well.
    if (bracketed != address.is_v6()) {
        return std::nullopt;
    }
    return UdpEndpoint(address, static_cast<unsigned short>(value));
}

std::string formatSocketAddress(const UdpEndpoint& endpoint) {
    const bool v6 = endpoint.address().is_v6();
    std::string text;
    text.reserve(64);
    if (v6) {
        text.push_back('[');
    }
    text.append(endpoint.address().to_string());
    if (v6) {
        text.push_back(']');
    }
    text.push_back(':');
    text.append(std::to_string(endpoint.port()));
    return text;
}

UdpEndpoint unmapped(const UdpEndpoint& endpoint) {
    // For example, ::ffff:a.b.c.d with some port becomes a.b.c.d with the same port; any other
    // endpoint is returned unchanged.
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()) {
        return UdpEndpoint(
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, endpoint.address().to_v6()),
            endpoint.port());
    }
    return endpoint;
}

} // namespace quictransport::detail
