#pragma once

#include "QuicTransport/EndpointId.hpp"
#include "QuicTransport/detail/SocketAddress.hpp"

#include <cstddef>
#include <optional>

namespace quictransport::detail {

// ngtcp2 knows paths only as pairs of IP socket addresses, and a migration must change the local
// one. A relayed path therefore appears to it as two addresses of a unique-local IPv6 prefix that
// no interface carries: the local one names the relay (one per relay the endpoint uses), the
// remote one names the peer behind that relay. Packets on such a path go through the relay, never
// through a socket.

// The local address that stands for the relay in slot `slot` of the endpoint.
UdpEndpoint relayLocalAddress(std::size_t slot);
// The remote address that stands for `peer` reached through the relay in `slot`.
UdpEndpoint relayPeerAddress(std::size_t slot, const EndpointId& peer);

// True for every address made by the two functions above.
bool isRelayAddress(const UdpEndpoint& address) noexcept;
// The relay slot an address of either kind names.
std::optional<std::size_t> relaySlotOf(const UdpEndpoint& address) noexcept;
// True for the remote addresses (peers), false for the local ones (relays).
bool isRelayPeerAddress(const UdpEndpoint& address) noexcept;

} // namespace quictransport::detail
