#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Transport/IrohNodeAddress.hpp"

#include <optional>
#include <string>

namespace quorlin {

// What an endpoint address offers a device that dials it.
struct TransportAdvertisedCapabilities {
    bool relayHintPresent = false;       // a relay URL that is present and not empty
    bool directAddressesPresent = false; // at least one direct address
    // The protocol of the endpoint's port mapping on its router ("PCP", "NAT-PMP" or "UPnP"), if it
    // has one; never its address. JSON:
    // the member "portMapping", written only when present.
    std::optional<std::string> portMapping = std::nullopt;

    // Both false: the value while no address is known.
    static TransportAdvertisedCapabilities none() { return {}; }

    // What `address` offers; none() without an address.
    static TransportAdvertisedCapabilities of(const std::optional<IrohNodeAddress>& address);

    Json toJson() const;
    static TransportAdvertisedCapabilities fromJson(const Json& value);
    bool operator==(const TransportAdvertisedCapabilities&) const = default;
};

} // namespace quorlin
