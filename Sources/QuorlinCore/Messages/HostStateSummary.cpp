/*
 * Converts a host summary to and from a JSON object under its member names.
 */
#include "QuorlinCore/Messages/HostStateSummary.hpp"

namespace quorlin {

Json HostStateSummary::toJson() const {
    return json::ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("state", state)
        .set("supportsPTY", supportsPTY)
        .set("supportsService", supportsService)
        .take();
}

HostStateSummary HostStateSummary::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // The two support flags use orDefault, so a summary that lacks them reads both as false. id,
    // name and state stay required.
    return {r.required<Uuid>("id"), r.required<std::string>("name"), r.required<TunnelState>("state"),
            r.orDefault("supportsPTY", false), r.orDefault("supportsService", false)};
}

} // namespace quorlin
