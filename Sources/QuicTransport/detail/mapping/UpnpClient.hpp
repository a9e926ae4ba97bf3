#pragma once

#include "QuicTransport/detail/mapping/ResponseReader.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The little of UPnP IGD the port mapper needs, on plain sockets with a deadline on every wait and
// a cap on every size, because the gateway and anyone else on the local link may be hostile or
// broken. libminiupnpc only parses what these functions fetched (its own network calls have no
// size bound, and time out only on silence, not on a trickle).
namespace quictransport::detail::upnp {

using Clock = std::chrono::steady_clock;
using Address = boost::asio::ip::address_v4;

// The longest one fetch may take.
inline constexpr std::chrono::seconds fetchTime{5};
// The most distinct locations one round fetches a description from.
inline constexpr std::size_t maxLocations = 3;

// Where to stop waiting: at `deadline`, or soon after `cancelled` turns true.
struct Deadline {
    Clock::time_point at;
    const std::atomic<bool>* cancelled = nullptr;
    bool passed() const;
    // At most one fetch's time, and never past this deadline.
    Deadline forFetch() const;
};

struct Url {
    Address host;
    std::uint16_t port = 80;
    std::string path = "/";
    friend bool operator==(const Url&, const Url&) = default;
};
// An http URL whose host is an IPv4 address and whose path has no query and nothing that could end
// a request line (a space, a control byte, a quote), or nothing.
std::optional<Url> parseUrl(std::string_view text);

// The locations of the devices that answered an SSDP search for an Internet Gateway Device within
// `listen`: only answers sent from `gateway` and naming a location on it, at most maxLocations
// distinct ones, in the order they came.
std::vector<Url> discover(Address gateway, std::chrono::milliseconds listen, const Deadline& deadline);

// One HTTP/1.1 exchange on a fresh connection (from `source` when given and still ours), or
// nothing when it fails, runs past the deadline or grows beyond maxResponse.
std::optional<Response> exchange(const Url& url, const std::string& request, std::optional<Address> source,
                                 const Deadline& deadline);

// A WAN IP or PPP connection service of an Internet Gateway Device.
struct Service {
    Url control;
    std::string serviceType;
};
// An Internet Gateway Device as far as mapping goes: its WAN connection services in the order its
// description lists them, at least one and at most two (the parser keeps the first and the last).
// A router for either a DSL or a cable uplink lists a PPP and an IP service, only one of them
// connected, and not always that one first.
struct Gateway {
    std::vector<Service> services;
};
// The gateway a root description at `location` describes, or nothing when its root element is no
// UPnP device description or it is no Internet Gateway Device with a WAN IP or PPP connection
// service we can use. A service is left out when its control URL leaves `location`'s host, or
// its control URL or service type could not stand in our request as they are.
std::optional<Gateway> parseDescription(const Url& location, const std::string& body);
// The same for an answer to the description's GET, which must be an XML document.
std::optional<Gateway> parseDescription(const Url& location, const Response& answer);

struct SoapResult {
    // 0: success, a 200 answer whose body is the action's response element and holds no fault;
    // otherwise the UPnP error code (501, "Action Failed", when the answer names none that is a
    // whole positive number), or -1 when there was no answer
    int error = -1;
    std::map<std::string, std::string> values;
};
// A SOAP action of a gateway's service; `arguments` as name/value pairs in their order.
SoapResult soap(const Service& service, std::string_view action,
                const std::vector<std::pair<std::string, std::string>>& arguments,
                std::optional<Address> source, const Deadline& deadline);

} // namespace quictransport::detail::upnp
