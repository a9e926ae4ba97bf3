/*
 * Converts a terminal frame's session identifier and raw bytes to and from a JSON object with the
 * members sessionID and data.
 */
#include "QuorlinCore/Messages/TerminalFrame.hpp"

namespace quorlin {

Json TerminalFrame::toJson() const {
    return json::ObjectWriter().set("sessionID", sessionID).set("data", data).take();
}

TerminalFrame TerminalFrame::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<Uuid>("sessionID"), r.required<Bytes>("data")};
}

} // namespace quorlin
