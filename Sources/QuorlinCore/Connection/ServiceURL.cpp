/*
 * Takes a service address apart with Boost.URL into the pieces a connection needs, and resolves
 * redirect locations against it. `parse` lowers the scheme, picks the port (explicit or the scheme
 * default), builds the Host header from the encoded host and the port as written, and forms the
 * request target from path and query. `resolve` joins a reference to this address by RFC 3986
 * rules and feeds the result back through `parse`, so a redirected address is taken apart the same
 * way as the first.
 */
#include "QuorlinCore/Connection/ServiceURL.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace quorlin {
namespace {

std::uint16_t defaultPort(const std::string& scheme) {
    // Every scheme but https and wss gets 80, including the empty scheme of a relative reference.
    return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

} // namespace

std::optional<ServiceURL> ServiceURL::parse(std::string_view text) {
    // The empty reference is a valid one, but no address.
    if (text.empty())
        return std::nullopt;
    const auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed)
        return std::nullopt;
    const boost::urls::url_view& url = *parsed;

    ServiceURL result;
    result.text_ = std::string(text);
    result.scheme_ = std::string(url.scheme());
    std::transform(result.scheme_.begin(), result.scheme_.end(), result.scheme_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    result.host_ = url.host_address();
    result.port_ = defaultPort(result.scheme_);
    if (url.has_port() && !url.port().empty()) {
        const std::string_view port = url.port();
        // More than five digits is rejected before the loop could overflow; a five-digit value
        // such as 65536 fails the range check below, and "08080" reads as 8080.
        if (port.size() > 5)
            return std::nullopt;
        unsigned long number = 0;
        for (char c : port)
            number = number * 10 + static_cast<unsigned long>(c - '0');
        if (number == 0 || number > 65535)
            return std::nullopt;
        result.port_ = static_cast<std::uint16_t>(number);
        // The Host header keeps the port as written, so "08080" stays "08080" here while `port_`
        // is 8080.
        result.hostHeader_ = std::string(url.encoded_host()) + ":" + std::string(port);
    } else {
        result.hostHeader_ = std::string(url.encoded_host());
    }
    result.target_ = std::string(url.encoded_path());
    if (result.target_.empty())
        result.target_ = "/";
    if (url.has_query())
        result.target_ += "?" + std::string(url.encoded_query());
    return result;
}

std::optional<ServiceURL> ServiceURL::resolve(std::string_view location) const {
    // Only an absolute base resolves, so a ServiceURL read from a relative reference gives none
    // here.
    const auto base = boost::urls::parse_uri(text_);
    const auto reference = boost::urls::parse_uri_reference(location);
    if (!base || !reference)
        return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base, *reference, resolved))
        return std::nullopt;
    return parse(resolved.buffer());
}

} // namespace quorlin
