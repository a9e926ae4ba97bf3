#pragma once

#include "QuorlinCore/Coding/Json.hpp"

namespace quorlin {

// The host's decision about one device, sent right after the pairing response it repeats.
struct DeviceApproval {
    Uuid deviceID;
    bool approved = false;

    Json toJson() const;
    static DeviceApproval fromJson(const Json& value);
    bool operator==(const DeviceApproval&) const = default;
};

} // namespace quorlin
