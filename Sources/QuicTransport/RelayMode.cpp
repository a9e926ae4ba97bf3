/*
 * Checks relay URLs before they enter a RelayMap, so a map holds only entries whose URL passed
 * isParseableRelayUrl.
 */
#include "QuicTransport/RelayMode.hpp"

#include "QuicTransport/Errors.hpp"

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

namespace quictransport {

bool isParseableRelayUrl(const std::string& url) noexcept {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        return false;
    }
    switch (parsed->scheme_id()) {
    case boost::urls::scheme::http:
    case boost::urls::scheme::https:
    case boost::urls::scheme::ws:
    case boost::urls::scheme::wss:
        return !parsed->encoded_host().empty();
    default:
        return true;
    }
}

void RelayMap::insert(RelayEntry entry) {
    // The check comes before push_back, so a rejected URL leaves the map unchanged.
    if (!isParseableRelayUrl(entry.url)) {
        throw boost::system::system_error(make_error_code(Errc::invalidRelayUrl));
    }
    entries_.push_back(std::move(entry));
}

} // namespace quictransport
