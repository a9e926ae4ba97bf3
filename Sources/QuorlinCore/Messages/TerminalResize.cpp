/*
 * Converts a terminal resize report to and from a JSON object with sessionID, columns and rows,
 * the two sizes as 64-bit integers.
 */
#include "QuorlinCore/Messages/TerminalResize.hpp"

namespace quorlin {

Json TerminalResize::toJson() const {
    return json::ObjectWriter().set("sessionID", sessionID).set("columns", columns).set("rows", rows).take();
}

TerminalResize TerminalResize::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<Uuid>("sessionID"), r.required<std::int64_t>("columns"),
            r.required<std::int64_t>("rows")};
}

} // namespace quorlin
