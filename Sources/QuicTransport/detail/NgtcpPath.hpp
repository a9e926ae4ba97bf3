/*
 * Converts between UdpEndpoint and ngtcp2's address types. pathOf builds a path that points into
 * both endpoints, so they must outlive the path. endpointOf copies an ngtcp2 address into a new
 * endpoint; an address longer than the endpoint's capacity is not copied, and the endpoint comes
 * back as default-constructed.
 */
#pragma once

#include "QuicTransport/detail/SocketAddress.hpp"

#include <ngtcp2/ngtcp2.h>

#include <cstring>

namespace quictransport::detail {

// ngtcp2 paths refer to the endpoints' socket addresses without copying them.
inline ngtcp2_path pathOf(const UdpEndpoint& local, const UdpEndpoint& remote) {
    return ngtcp2_path{
        {const_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
        {const_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
        nullptr};
}

inline UdpEndpoint endpointOf(const ngtcp2_addr& address) {
    UdpEndpoint endpoint;
    if (address.addrlen <= endpoint.capacity()) {
        std::memcpy(endpoint.data(), address.addr, address.addrlen);
        endpoint.resize(address.addrlen);
    }
    return endpoint;
}

} // namespace quictransport::detail
