// SSDP search, HTTP and SOAP for the UPnP port mapping, each wait bounded by a deadline and each
// answer by a size.
#include "QuicTransport/detail/mapping/UpnpClient.hpp"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace quictransport::detail::upnp {
namespace {

using namespace std::chrono_literals;

// A wait polls in slices this long, so that cancelling is noticed soon.
constexpr auto pollSlice = 50ms;
// Answers to SSDP come from the local link only: its packets go no further than one router.
constexpr int ssdpTtl = 2;
constexpr std::uint16_t ssdpPort = 1900;
constexpr const char* ssdpGroup = "239.255.255.250";
// The UPnP error a refusal that names no code counts as: "Action Failed".
constexpr int actionFailed = 501;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Until `fd` is ready for `events`; false when the deadline passed first.
bool waitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        if (deadline.passed()) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now());
        pollfd entry{fd, events, 0};
        const int ready = ::poll(
            &entry, 1, static_cast<int>(std::clamp(left, 1ms, std::chrono::milliseconds(pollSlice)).count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

sockaddr_in socketAddress(Address address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address.to_uint());
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The value of header `name` among the lines of `head` (the status line first).
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
    std::size_t start = head.find('\n');
    while (start != std::string_view::npos && start + 1 < head.size()) {
        const auto end = head.find('\n', start + 1);
        const auto line = head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(trim(line.substr(0, colon)), name)) {
            return trim(line.substr(colon + 1));
        }
        start = end;
    }
    return std::nullopt;
}

std::optional<std::size_t> number(std::string_view text, int base = 10) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether nothing in `text` could end a request line, a header line or a quoted value of ours.
bool fitsARequest(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '"';
    });
}

// Whether the document's root element is a UPnP device description's: `root` in the device
// namespace. (A page that echoes what it was asked may hold a description inside, never as
// its root.)
bool rootIsDeviceDescription(std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, byteOrderMark.size()) == byteOrderMark) {
        text.remove_prefix(byteOrderMark.size());
    }
    const auto skipSpace = [&text] {
        const auto spaced = !text.empty() && isXmlSpace(text.front());
        while (!text.empty() && isXmlSpace(text.front())) {
            text.remove_prefix(1);
        }
        return spaced;
    };
    // The XML declaration, processing instructions and comments may come first.
    for (;;) {
        skipSpace();
        std::string_view close;
        if (text.substr(0, 2) == "<?") {
            close = "?>";
        } else if (text.substr(0, 4) == "<!--") {
            close = "-->";
        } else {
            break;
        }
        const auto end = text.find(close, 2);
        if (end == std::string_view::npos) {
            return false;
        }
        text.remove_prefix(end + close.size());
    }
    constexpr std::string_view rootTag = "<root";
    if (text.substr(0, rootTag.size()) != rootTag) {
        return false;
    }
    text.remove_prefix(rootTag.size());
    bool deviceNamespace = false;
    for (;;) {
        const bool spaced = skipSpace();
        if (text.substr(0, 1) == ">" || text.substr(0, 2) == "/>") {
            return deviceNamespace;
        }
        const auto nameEnd = text.find_first_of("= \t\r\n>");
        if (!spaced || nameEnd == 0 || nameEnd == std::string_view::npos) {
            return false;
        }
        const auto name = text.substr(0, nameEnd);
        text.remove_prefix(nameEnd);
        skipSpace();
        if (text.substr(0, 1) != "=") {
            return false;
        }
        text.remove_prefix(1);
        skipSpace();
        if (text.empty() || (text.front() != '"' && text.front() != '\'')) {
            return false;
        }
        const auto valueEnd = text.find(text.front(), 1);
        if (valueEnd == std::string_view::npos) {
            return false;
        }
        if (name == "xmlns") {
            deviceNamespace = text.substr(1, valueEnd - 1) == "urn:schemas-upnp-org:device-1-0";
        }
        text.remove_prefix(valueEnd + 1);
    }
}

bool isXmlType(std::string_view contentType) {
    const auto type = trim(contentType.substr(0, contentType.find(';')));
    return equalsIgnoringCase(type, "text/xml") || equalsIgnoringCase(type, "application/xml");
}

// A SOAP fault's errorCode: a whole positive decimal number in int range, else "Action Failed",
// so that no malformed code reads as 0, success.
int errorCode(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isXmlSpace(text.back())) {
        text.remove_suffix(1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value <= 0) {
        return actionFailed;
    }
    return value;
}

std::string escaped(std::string_view text) {
    std::string result;
    for (const char c : text) {
        switch (c) {
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '&':
            result += "&amp;";
            break;
        default:
            result += c;
        }
    }
    return result;
}

std::string hostText(const Url& url) {
    return url.host.to_string() + ":" + std::to_string(url.port);
}

// A service the description lists, when we can use it: a WAN IP or PPP connection service whose
// control URL stays on the description's host.
std::optional<Service> usableService(const Url& location, const char* urlBase,
                                     const IGDdatas_service& listed) {
    const std::string_view service(listed.servicetype);
    const std::string_view control(listed.controlurl);
    // Both go into what we send the gateway: the control URL into the request line, the service
    // type into a header and a quoted attribute.
    if (control.empty() || !fitsARequest(control) || !fitsARequest(service) ||
        (service.find("urn:schemas-upnp-org:service:WANIPConnection:") != 0 &&
         service.find("urn:schemas-upnp-org:service:WANPPPConnection:") != 0)) {
        return std::nullopt;
    }
    std::optional<Url> url;
    if (control.find("://") != std::string_view::npos) {
        url = parseUrl(control);
    } else {
        // Relative to the URLBase the description names, else to its own location; checked as a
        // location is, once put together.
        const auto base = urlBase[0] != '\0' ? parseUrl(urlBase) : std::optional<Url>(location);
        if (base) {
            url = parseUrl("http://" + hostText(*base) + (control.front() == '/' ? "" : "/") +
                           std::string(control));
        }
    }
    if (!url || url->host != location.host) {
        return std::nullopt;
    }
    return Service{*url, std::string(service)};
}

// The local name of the element whose start tag begins at `text` ("<u:Name ..."), without its
// namespace prefix; empty for an end tag, a declaration, a comment or no tag.
std::string_view localName(std::string_view tag) {
    if (tag.size() < 2 || tag.front() != '<' || tag[1] == '/' || tag[1] == '?' || tag[1] == '!') {
        return {};
    }
    tag.remove_prefix(1);
    auto name = tag.substr(0, tag.find_first_of(" \t\r\n/>"));
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        name.remove_prefix(colon + 1);
    }
    return name;
}

// Whether a SOAP answer's body is `action`'s response: the first element inside its Body is
// `<action>Response`, and nothing in it is a fault. A gateway may put its refusal inside a 200
// answer; the refusal is what counts.
bool isActionResponse(std::string_view body, std::string_view action) {
    bool inBody = false;
    bool responded = false;
    for (auto at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1)) {
        const auto name = localName(body.substr(at));
        if (name.empty()) {
            continue;
        }
        if (name == "Fault" || name == "UPnPError" || name == "errorCode") {
            return false;
        }
        if (inBody && !responded) {
            if (name.size() != action.size() + 8 || name.substr(0, action.size()) != action ||
                name.substr(action.size()) != "Response") {
                return false;
            }
            responded = true;
        }
        inBody = inBody || name == "Body";
    }
    return responded;
}

} // namespace

bool Deadline::passed() const {
    return (cancelled != nullptr && cancelled->load()) || Clock::now() >= at;
}

Deadline Deadline::forFetch() const {
    return {std::min(at, Clock::now() + fetchTime), cancelled};
}

std::optional<Url> parseUrl(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (text.size() < scheme.size() || !equalsIgnoringCase(text.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    text.remove_prefix(scheme.size());
    const auto pathStart = text.find_first_of("/?#");
    const auto authority = text.substr(0, pathStart);
    Url url;
    if (pathStart != std::string_view::npos) {
        url.path = std::string(text.substr(pathStart));
        if (url.path.front() != '/') {
            url.path.insert(0, "/");
        }
    }
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
        const auto port = number(authority.substr(colon + 1));
        if (!port || *port == 0 || *port > 65535 || colon + 1 == authority.size()) {
            return std::nullopt;
        }
        url.port = static_cast<std::uint16_t>(*port);
    }
    boost::system::error_code error;
    url.host = boost::asio::ip::make_address_v4(std::string(authority.substr(0, colon)), error);
    // The path goes into our request line as it is. Gateways name no query; a page that echoes
    // one could pass what it was asked for as a description.
    if (error || !fitsARequest(url.path) || url.path.find('?') != std::string::npos) {
        return std::nullopt;
    }
    return url;
}

std::vector<Url> discover(Address gateway, std::chrono::milliseconds listen, const Deadline& deadline) {
    std::vector<Url> locations;
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return locations;
    }
    const int ttl = ssdpTtl;
    ::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Only the gateway's datagrams are queued: a flood of answers from anyone else on the link
    // would otherwise fill the socket's buffer and push out the gateway's own answer. (Where the
    // filter cannot be attached, the check below still drops them, later.)
    std::array<sock_filter, 4> onlyGateway{{
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_NET_OFF + 12)}, // IPv4 source
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, gateway.to_uint()},
        {BPF_RET | BPF_K, 0, 0, 0xffffffffu},
        {BPF_RET | BPF_K, 0, 0, 0},
    }};
    const sock_fprog program{static_cast<unsigned short>(onlyGateway.size()), onlyGateway.data()};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    const std::string search = std::string("M-SEARCH * HTTP/1.1\r\n"
                                           "HOST: ") +
                               ssdpGroup +
                               ":1900\r\n"
                               "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                               "MAN: \"ssdp:discover\"\r\n"
                               "MX: 1\r\n\r\n";
    const auto group = socketAddress(boost::asio::ip::make_address_v4(ssdpGroup), ssdpPort);
    if (::sendto(socket.get(), search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group) < 0) {
        return locations;
    }
    const Deadline listening{std::min(deadline.at, Clock::now() + listen), deadline.cancelled};
    std::array<char, 1500> datagram{};
    while (locations.size() < maxLocations && waitFor(socket.get(), POLLIN, listening)) {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const auto size = ::recvfrom(socket.get(), datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromSize);
        // Only the gateway's own answers: anyone else on the link may name any location.
        if (size <= 0 || Address(ntohl(from.sin_addr.s_addr)) != gateway) {
            continue;
        }
        const std::string_view answer(datagram.data(), static_cast<std::size_t>(size));
        const auto location = header(answer, "location");
        const auto url = location ? parseUrl(*location) : std::nullopt;
        if (url && url->host == gateway &&
            std::find(locations.begin(), locations.end(), *url) == locations.end()) {
            locations.push_back(*url);
        }
    }
    return locations;
}

std::optional<Response> exchange(const Url& url, const std::string& request, std::optional<Address> source,
                                 const Deadline& deadline) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return std::nullopt;
    }
    if (source) {
        // The router may check that a request comes from the address it names; where that
        // address is no longer ours, the request goes from whichever address the route gives.
        const auto local = socketAddress(*source, 0);
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    const auto remote = socketAddress(url.host, url.port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
        return std::nullopt;
    }
    if (!waitFor(socket.get(), POLLOUT, deadline)) {
        return std::nullopt;
    }
    int error = 0;
    socklen_t errorSize = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) {
        return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!waitFor(socket.get(), POLLOUT, deadline)) {
            return std::nullopt;
        }
        const auto wrote = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(std::max<ssize_t>(wrote, 0));
    }
    ResponseReader reader;
    std::array<char, 4096> chunk{};
    auto state = ResponseReader::State::more;
    while (state == ResponseReader::State::more) {
        if (!waitFor(socket.get(), POLLIN, deadline)) {
            return std::nullopt;
        }
        const auto got = ::recv(socket.get(), chunk.data(), chunk.size(), 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        state = got == 0 ? reader.end() : reader.feed({chunk.data(), static_cast<std::size_t>(got)});
    }
    if (state != ResponseReader::State::done) {
        return std::nullopt;
    }
    return reader.response();
}

std::optional<Gateway> parseDescription(const Url& location, const std::string& body) {
    if (!rootIsDeviceDescription(body) ||
        body.find("urn:schemas-upnp-org:device:InternetGatewayDevice:") == std::string::npos) {
        return std::nullopt;
    }
    IGDdatas data{};
    parserootdesc(body.data(), static_cast<int>(body.size()), &data);
    Gateway gateway;
    for (const auto* listed : {&data.first, &data.second}) {
        if (auto service = usableService(location, data.urlbase, *listed)) {
            gateway.services.push_back(std::move(*service));
        }
    }
    if (gateway.services.empty()) {
        return std::nullopt;
    }
    return gateway;
}

std::optional<Gateway> parseDescription(const Url& location, const Response& answer) {
    if (answer.status != 200 || !isXmlType(answer.contentType)) {
        return std::nullopt;
    }
    return parseDescription(location, answer.body);
}

SoapResult soap(const Service& service, std::string_view action,
                const std::vector<std::pair<std::string, std::string>>& arguments,
                std::optional<Address> source, const Deadline& deadline) {
    std::string body = "<?xml version=\"1.0\"?>\r\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       std::string(action) + " xmlns:u=\"" + escaped(service.serviceType) + "\">";
    for (const auto& [name, value] : arguments) {
        body += "<" + name + ">" + escaped(value) + "</" + name + ">";
    }
    body += "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
    const std::string request = "POST " + service.control.path + " HTTP/1.1\r\n" +
                                "Host: " + hostText(service.control) +
                                "\r\n"
                                "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                                "SOAPAction: \"" +
                                service.serviceType + "#" + std::string(action) +
                                "\"\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) +
                                "\r\n"
                                "Connection: close\r\n\r\n" +
                                body;
    SoapResult result;
    const auto response = exchange(service.control, request, source, deadline.forFetch());
    if (!response) {
        return result;
    }
    NameValueParserData parsed{};
    ParseNameValue(response->body.data(), static_cast<int>(response->body.size()), &parsed);
    for (const NameValue* entry = parsed.l_head; entry != nullptr; entry = entry->l_next) {
        result.values.emplace(entry->name, entry->value);
    }
    ClearNameValueList(&parsed);
    if (response->status == 200 && isActionResponse(response->body, action)) {
        result.error = 0;
    } else if (const auto code = result.values.find("errorCode"); code != result.values.end()) {
        result.error = errorCode(code->second);
    } else {
        result.error = actionFailed;
    }
    return result;
}

} // namespace quictransport::detail::upnp
