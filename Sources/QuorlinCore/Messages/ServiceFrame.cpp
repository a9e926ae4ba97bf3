/*
 * Turns service frames and service input messages into JSON objects and back, each member written
 * and read under its field's name, so a round trip gives an equal value.
 */
#include "QuorlinCore/Messages/ServiceFrame.hpp"

namespace quorlin {

Json ServiceFrame::toJson() const {
    return json::ObjectWriter()
        .set("sessionID", sessionID)
        .set("kind", kind)
        .set("data", data)
        .set("url", url)
        .take();
}

ServiceFrame ServiceFrame::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // The braced list fills the fields in declaration order; url is the only member of a service
    // frame that is read as optional.
    return {r.required<Uuid>("sessionID"), r.required<ServiceFrameKind>("kind"), r.required<Bytes>("data"),
            r.optional<std::string>("url")};
}

Json ServiceInputMessage::toJson() const {
    return json::ObjectWriter().set("sessionID", sessionID).set("text", text).take();
}

ServiceInputMessage ServiceInputMessage::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<Uuid>("sessionID"), r.required<std::string>("text")};
}

} // namespace quorlin
