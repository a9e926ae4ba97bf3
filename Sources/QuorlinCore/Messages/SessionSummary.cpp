/*
 * Converts one listed session, and the host's whole session list, to and from JSON; the list is
 * written as an array of summary objects under the member sessions.
 */
#include "QuorlinCore/Messages/SessionSummary.hpp"

namespace quorlin {

Json SessionSummary::toJson() const {
    return json::ObjectWriter()
        .set("id", id)
        .set("title", title)
        .set("kind", kind)
        .set("workingDirectory", workingDirectory)
        .set("isRunning", isRunning)
        .take();
}

SessionSummary SessionSummary::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // All five members are read as required, in the same order as the struct's fields.
    return {r.required<Uuid>("id"), r.required<std::string>("title"), r.required<SessionKind>("kind"),
            r.required<std::string>("workingDirectory"), r.required<bool>("isRunning")};
}

Json SessionListMessage::toJson() const {
    return json::ObjectWriter().set("sessions", sessions).take();
}

SessionListMessage SessionListMessage::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::vector<SessionSummary>>("sessions")};
}

} // namespace quorlin
