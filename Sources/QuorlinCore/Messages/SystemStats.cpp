/*
 * Converts the host's system figures to and from a JSON object with one member per field; the
 * eight figures are read as required, the two availability flags through orDefault with true.
 */
#include "QuorlinCore/Messages/SystemStats.hpp"

namespace quorlin {

Json SystemStats::toJson() const {
    return json::ObjectWriter()
        .set("loadAverage1", loadAverage1)
        .set("loadAverage5", loadAverage5)
        .set("loadAverage15", loadAverage15)
        .set("uptimeSeconds", uptimeSeconds)
        .set("memoryActiveGB", memoryActiveGB)
        .set("memoryFreeGB", memoryFreeGB)
        .set("memoryTotalGB", memoryTotalGB)
        .set("listeningPorts", listeningPorts)
        .set("memoryAvailable", memoryAvailable)
        .set("listeningPortsAvailable", listeningPortsAvailable)
        .take();
}

SystemStats SystemStats::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // The braced list must match the struct's order: three load averages, uptime, active, free and
    // total memory, the ports, then the two flags; since most figures are doubles, a reordering
    // would swap values without any error.
    return {
        r.required<double>("loadAverage1"),         r.required<double>("loadAverage5"),
        r.required<double>("loadAverage15"),        r.required<std::int64_t>("uptimeSeconds"),
        r.required<double>("memoryActiveGB"),       r.required<double>("memoryFreeGB"),
        r.required<double>("memoryTotalGB"),        r.required<std::vector<std::int64_t>>("listeningPorts"),
        r.orDefault<bool>("memoryAvailable", true), r.orDefault<bool>("listeningPortsAvailable", true)};
}

} // namespace quorlin
