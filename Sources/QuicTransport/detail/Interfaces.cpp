/*
 * Lists this machine's addresses of one family that a remote peer could reach, putting the
 * longer-lasting IPv6 ones first. interfaceAddresses walks the getifaddrs list and keeps each
 * distinct address that is on an up interface and passes advertisable. For IPv6 with two or more
 * results, v6Flags reads the kernel's flags for each address from /proc, and a stable sort by
 * v6Rank orders the list while keeping interface order within each rank.
 */
#include "QuicTransport/detail/Interfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace quictransport::detail {
namespace {

// Lets unique_ptr return the getifaddrs list to freeifaddrs however interfaceAddresses leaves.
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
    // IPv4-mapped addresses are dropped because they denote IPv4 hosts, not an IPv6 one.
    return !v6.is_link_local() && !v6.is_v4_mapped();
}

// How much an IPv6 address is worth handing out, best first: a stable one before a temporary
// (privacy) one, which the system replaces within hours, and a deprecated one last.
int v6Rank(unsigned flags) {
    // Deprecated is tested first, so an address that is both temporary and deprecated ranks 2, not
    // 1.
    if ((flags & IFA_F_DEPRECATED) != 0) {
        return 2;
    }
    return (flags & IFA_F_TEMPORARY) != 0 ? 1 : 0;
}

// The kernel's flags of each IPv6 address of the calling thread's network namespace (the
// interface list does not carry them).
std::map<boost::asio::ip::address_v6::bytes_type, unsigned> v6Flags() {
    std::map<boost::asio::ip::address_v6::bytes_type, unsigned> flags;
    // Each row has six whitespace-separated fields: the address as 32 hex digits, interface index,
    // prefix length, scope, flags in hex and interface name. Only the first and fifth fields are
    // used.
    std::ifstream list("/proc/thread-self/net/if_inet6");
    std::string hex, index, prefix, scope, value, name;
    // If the file is missing or unreadable the map stays empty, and every address then ranks 0.
    while (list >> hex >> index >> prefix >> scope >> value >> name) {
        boost::asio::ip::address_v6::bytes_type bytes{};
        unsigned parsed = 0;
        // A row counts only if the address has exactly 32 hex digits and the flags parse, so a
        // malformed row is never stored with a partial address.
        bool whole = hex.size() == bytes.size() * 2 &&
                     std::from_chars(value.data(), value.data() + value.size(), parsed, 16).ec == std::errc();
        // Each byte comes from one pair of hex digits: digits "fe80..." give bytes[0] = 0xfe and
        // bytes[1] = 0x80.
        for (std::size_t i = 0; whole && i < bytes.size(); ++i) {
            whole =
                std::from_chars(hex.data() + i * 2, hex.data() + i * 2 + 2, bytes[i], 16).ec == std::errc();
        }
        if (whole) {
            // If the same address appears in two rows, the later row's flags win.
            flags[bytes] = parsed;
        }
    }
    return flags;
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
        // Entries without an address, and entries on interfaces that are down, are skipped.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        boost::asio::ip::address address;
        if (!v6 && entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            // The sockaddr is copied into a local struct rather than cast in place.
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
        // The linear search drops an address already taken from an earlier entry.
        if (advertisable(address) &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    // With fewer than two addresses there is nothing to order, so the /proc read is skipped too.
    if (v6 && addresses.size() > 1) {
        const auto flags = v6Flags();
        const auto rank = [&flags](const boost::asio::ip::address& address) {
            const auto found = flags.find(address.to_v6().to_bytes());
            // Addresses the kernel file does not list rank 0, alongside stable ones.
            return found == flags.end() ? 0 : v6Rank(found->second);
        };
        // Ranks [1,0,2,0] give the two rank-0 addresses in their original order, then the rank-1
        // one, then the rank-2 one.
        std::stable_sort(addresses.begin(), addresses.end(),
                         [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
    }
    return addresses;
}

} // namespace quictransport::detail
