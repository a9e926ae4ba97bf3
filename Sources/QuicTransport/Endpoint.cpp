#include "QuicTransport/Endpoint.hpp"

#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/Operation.hpp"
#include "QuicTransport/detail/SocketAddress.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace quictransport {
namespace {

using detail::UdpEndpoint;
using ConnectionCompletion = detail::ConnectionCompletion;

struct InterfaceListDeleter {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

// Addresses a peer elsewhere could dial: loopback and link-local ones are useless to it.
bool advertisable(const boost::asio::ip::address& address) {
    if (address.is_loopback() || address.is_unspecified()) {
        return false;
    }
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return !(bytes[0] == 169 && bytes[1] == 254);
    }
    const auto v6 = address.to_v6();
    return !v6.is_link_local() && !v6.is_v4_mapped();
}

std::vector<boost::asio::ip::address> interfaceAddresses(bool v6) {
    std::vector<boost::asio::ip::address> addresses;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return addresses;
    }
    std::unique_ptr<ifaddrs, InterfaceListDeleter> list(raw);
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        boost::asio::ip::address address;
        if (!v6 && entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            address = boost::asio::ip::address_v4(bytes);
        } else if (v6 && entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin6_addr, bytes.size());
            address = boost::asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        if (advertisable(address) &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    return addresses;
}

} // namespace

std::unique_ptr<Endpoint> Endpoint::bind(EndpointOptions options) {
    auto core = std::make_shared<detail::EndpointCore>(std::move(options));
    return std::unique_ptr<Endpoint>(new Endpoint(std::move(core)));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core)
    : core_(std::move(core)), thread_([core = core_] { core->run(); }) {}

Endpoint::~Endpoint() {
    close();
    if (thread_.joinable()) {
        thread_.join();
    }
}

const EndpointId& Endpoint::id() const noexcept {
    return core_->id();
}

std::vector<boost::asio::ip::udp::endpoint> Endpoint::boundAddresses() const {
    return core_->boundEndpoints();
}

EndpointAddress Endpoint::localAddress() const {
    EndpointAddress address{core_->id(), std::nullopt, {}};
    auto bound = core_->boundEndpoints();
    // IPv4 first: it is what most peers can reach.
    std::stable_partition(bound.begin(), bound.end(),
                          [](const UdpEndpoint& e) { return e.address().is_v4(); });
    for (const auto& endpoint : bound) {
        if (!endpoint.address().is_unspecified()) {
            address.directAddresses.push_back(detail::formatSocketAddress(endpoint));
            continue;
        }
        for (const auto& interface : interfaceAddresses(endpoint.address().is_v6())) {
            address.directAddresses.push_back(
                detail::formatSocketAddress(UdpEndpoint(interface, endpoint.port())));
        }
    }
    return address;
}

void Endpoint::close() {
    core_->requestClose();
}

void Endpoint::startWaitOnline(const std::shared_ptr<detail::EndpointCore>&,
                               detail::Completion<DoneSignature> handler) {
    detail::Completion<DoneSignature> completion(std::move(handler));
    completion.complete({});
}

void Endpoint::startConnect(const std::shared_ptr<detail::EndpointCore>& core, EndpointAddress address,
                            std::string alpn, detail::Completion<ConnectionSignature> handler) {
    detail::launch(
        core, ConnectionCompletion(std::move(handler)), core,
        [core, address = std::move(address), alpn = std::move(alpn)](ConnectionCompletion completion,
                                                                     std::uint64_t operation) {
            core->connect(address, alpn, std::move(completion), operation);
        },
        [](ConnectionCompletion& completion) {
            completion.complete(make_error_code(Errc::endpointClosed), nullptr);
        });
}

void Endpoint::startAccept(const std::shared_ptr<detail::EndpointCore>& core,
                           detail::Completion<ConnectionSignature> handler) {
    detail::launch(
        core, ConnectionCompletion(std::move(handler)), core,
        [core](ConnectionCompletion completion, std::uint64_t operation) {
            core->accept(std::move(completion), operation);
        },
        [](ConnectionCompletion& completion) { completion.complete({}, nullptr); });
}

} // namespace quictransport
