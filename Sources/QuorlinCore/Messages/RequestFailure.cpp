/*
 * Converts a request failure to and from a JSON object keyed by its member names.
 */
#include "QuorlinCore/Messages/RequestFailure.hpp"

namespace quorlin {

Json RequestFailure::toJson() const {
    return json::ObjectWriter()
        .set("request", request)
        .set("sessionID", sessionID)
        .set("path", path)
        .set("message", message)
        .take();
}

RequestFailure RequestFailure::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // sessionID and path are optional because each belongs only to some kinds of request. request
    // and message are required.
    return {r.required<Request>("request"), r.optional<Uuid>("sessionID"), r.optional<std::string>("path"),
            r.required<std::string>("message")};
}

} // namespace quorlin
