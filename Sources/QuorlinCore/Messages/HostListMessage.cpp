/*
 * Writes the host list as one JSON object whose hosts array holds each summary in list order, and
 * reads it back.
 */
#include "QuorlinCore/Messages/HostListMessage.hpp"

namespace quorlin {

Json HostListMessage::toJson() const {
    return json::ObjectWriter().set("hosts", hosts).take();
}

HostListMessage HostListMessage::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::vector<HostStateSummary>>("hosts")};
}

} // namespace quorlin
