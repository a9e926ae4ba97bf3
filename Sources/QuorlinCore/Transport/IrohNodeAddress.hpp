#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorlin {

// How to reach one transport endpoint. An endpoint reports its own address; the host puts it
// into the pairing payload and a device dials what it found there.
struct IrohNodeAddress {
    // The endpoint id in the transport library's textual form.
    std::string endpointID;
    // The relay the endpoint is registered with. An empty text is a present URL, not an absent one.
    std::optional<std::string> relayURL;
    // Direct socket addresses as the library writes them, in its order; may be empty.
    std::vector<std::string> directAddresses;
    // Only in an endpoint's report of its own address, never coded: the port mapping its router
    // granted, by its protocol ("PCP", "NAT-PMP" or "UPnP"), for the connection details. Its
    // initializer lets a braced address leave it out without a missing-initializer warning.
    std::optional<std::string> portMapping = std::nullopt;

    Json toJson() const;
    static IrohNodeAddress fromJson(const Json& value);
    // Compares what an address is (the coded members), not the local report of a mapping.
    bool operator==(const IrohNodeAddress& other) const {
        return endpointID == other.endpointID && relayURL == other.relayURL &&
               directAddresses == other.directAddresses;
    }
};

} // namespace quorlin
