/*
 * Converts session-create and session-close messages to and from JSON objects keyed by field name;
 * a create carries the kind, agent, folder and remote host, a close only the identifier.
 */
#include "QuorlinCore/Messages/SessionCreateMessage.hpp"

namespace quorlin {

Json SessionCreateMessage::toJson() const {
    return json::ObjectWriter()
        .set("sessionID", sessionID)
        .set("kind", kind)
        .set("agentKind", agentKind)
        .set("workingDirectory", workingDirectory)
        .set("remoteHostID", remoteHostID)
        .take();
}

SessionCreateMessage SessionCreateMessage::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // The reads must follow the field order; agentKind and remoteHostID are read as optional to
    // match their fields, while workingDirectory is required even though it may be empty.
    return {r.required<Uuid>("sessionID"), r.required<SessionKind>("kind"),
            r.optional<AgentKind>("agentKind"), r.required<std::string>("workingDirectory"),
            r.optional<Uuid>("remoteHostID")};
}

Json SessionCloseMessage::toJson() const {
    return json::ObjectWriter().set("sessionID", sessionID).take();
}

SessionCloseMessage SessionCloseMessage::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<Uuid>("sessionID")};
}

} // namespace quorlin
