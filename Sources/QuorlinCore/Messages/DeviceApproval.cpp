/*
 * Writes a device approval as a JSON object of deviceID and approved, and reads both back as
 * required members.
 */
#include "QuorlinCore/Messages/DeviceApproval.hpp"

namespace quorlin {

Json DeviceApproval::toJson() const {
    return json::ObjectWriter().set("deviceID", deviceID).set("approved", approved).take();
}

DeviceApproval DeviceApproval::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<Uuid>("deviceID"), r.required<bool>("approved")};
}

} // namespace quorlin
