/*
 * Writes an agent event as a JSON object under its member names and reads it back. sessionID and
 * kind are read as required, and message as optional.
 */
#include "QuorlinCore/Messages/AgentEvent.hpp"

namespace quorlin {

Json AgentEvent::toJson() const {
    return json::ObjectWriter().set("sessionID", sessionID).set("kind", kind).set("message", message).take();
}

AgentEvent AgentEvent::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<Uuid>("sessionID"), r.required<AgentEventKind>("kind"),
            r.optional<std::string>("message")};
}

} // namespace quorlin
