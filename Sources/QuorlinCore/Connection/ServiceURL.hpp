#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// A web-service address taken apart for a connection: scheme, host, port and request target.
class ServiceURL {
public:
    // Reads `text` as a URI or relative reference; none when it is neither (empty text, white
    // space, a bad port, stray characters). A relative reference reads, but is not usable.
    static std::optional<ServiceURL> parse(std::string_view text);

    // Lower-case scheme ("http", "ws", ...); empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    // The host to connect to (an IPv6 address without brackets); may be empty.
    const std::string& host() const { return host_; }
    // The explicit port, else the scheme's default (80, or 443 for https and wss).
    std::uint16_t port() const { return port_; }
    // Path and query for the request line; "/" when the path is empty.
    const std::string& target() const { return target_; }
    // The Host header's value: the host as written (brackets kept), with the port if one is given.
    const std::string& hostHeader() const { return hostHeader_; }
    const std::string& text() const { return text_; }

    bool isHTTP() const { return !host_.empty() && (scheme_ == "http" || scheme_ == "https"); }
    bool isWebSocket() const { return !host_.empty() && (scheme_ == "ws" || scheme_ == "wss"); }
    // https or wss.
    bool isSecure() const { return scheme_ == "https" || scheme_ == "wss"; }

    // The address that `location` (a redirect's Location, absolute or relative) names from here.
    std::optional<ServiceURL> resolve(std::string_view location) const;

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string target_;
    std::string hostHeader_;
};

} // namespace quorlin
