#include "QuicTransport/detail/Interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quictransport::detail {
namespace {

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

} // namespace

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


} // namespace quictransport::detail
