/*
 * Converts a host notification to and from a JSON object keyed by its member names.
 */
#include "QuorlinCore/Messages/NotificationDescriptor.hpp"

namespace quorlin {

Json NotificationDescriptor::toJson() const {
    return json::ObjectWriter()
        .set("kind", kind)
        .set("sessionID", sessionID)
        .set("title", title)
        .set("body", body)
        .take();
}

NotificationDescriptor NotificationDescriptor::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // sessionID is optional so that a pairing request's notification, which has none, reads back.
    // kind, title and body are required.
    return {r.required<NotificationKind>("kind"), r.optional<Uuid>("sessionID"),
            r.required<std::string>("title"), r.required<std::string>("body")};
}

} // namespace quorlin
