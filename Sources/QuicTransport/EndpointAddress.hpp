#pragma once

#include "QuicTransport/EndpointId.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quictransport {

// How to reach an endpoint. Direct addresses are written "192.0.2.7:4433" or "[2001:db8::7]:4433";
// a text that does not parse as such is skipped when dialling.
struct EndpointAddress {
    EndpointId id;
    std::optional<std::string> relayUrl;
    std::vector<std::string> directAddresses;
};

} // namespace quictransport
