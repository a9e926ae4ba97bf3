/*
 * Derives a remote host's tunnel details from its connection kind and maps the host to and from a
 * JSON object keyed by the field names. Only the two SSH tunnel alternatives of ConnectionConfig
 * carry an SSHSpec, so requiresTunnel is just whether sshSpec finds one.
 */
#include "QuorlinCore/Models/RemoteHostConfig.hpp"

namespace quorlin {

bool RemoteHostConfig::requiresTunnel() const {
    return sshSpec().has_value();
}

std::optional<SSHSpec> RemoteHostConfig::sshSpec() const {
    if (const auto* http = std::get_if<ConnectionConfig::SSHTunnelToHTTP>(&connection.value))
        return http->ssh;
    if (const auto* ws = std::get_if<ConnectionConfig::SSHTunnelToWS>(&connection.value))
        return ws->ssh;
    return std::nullopt;
}

Json RemoteHostConfig::toJson() const {
    return json::ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("enabled", enabled)
        .set("connection", connection)
        .set("defaultAgentKind", defaultAgentKind)
        .take();
}

RemoteHostConfig RemoteHostConfig::fromJson(const Json& value) {
    const json::ObjectReader reader(value);
    // Positional aggregate initialisation: the reads must stay in the declaration order id, name,
    // enabled, connection, defaultAgentKind.
    return {
        reader.required<Uuid>("id"),
        reader.required<std::string>("name"),
        reader.required<bool>("enabled"),
        reader.required<ConnectionConfig>("connection"),
        reader.optional<AgentKind>("defaultAgentKind"),
    };
}

} // namespace quorlin
