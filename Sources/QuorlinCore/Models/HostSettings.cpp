/*
 * Reads and writes the host settings object, using defaults for missing members and checking that
 * remote host ids are unique.
 */
#include "QuorlinCore/Models/HostSettings.hpp"

#include <unordered_set>

namespace quorlin {

Json HostSettings::toJson() const {
    return json::ObjectWriter().set("remoteHosts", remoteHosts).set("relay", relay).take();
}

HostSettings HostSettings::fromJson(const Json& value) {
    const json::ObjectReader reader(value);
    HostSettings settings;
    settings.remoteHosts = reader.orDefault<std::vector<RemoteHostConfig>>("remoteHosts", {});
    settings.relay = reader.orDefault<RelayConfiguration>("relay", RelayConfiguration::defaultValue());
    std::unordered_set<Uuid> seen;
    for (const auto& host : settings.remoteHosts) {
        // insert reports false for an id already seen; the first repeat fails the whole decode and
        // names that id.
        if (!seen.insert(host.id).second) {
            json::fail(DecodingError::Kind::dataCorrupted,
                       "two remote hosts share the id " + host.id.string());
        }
    }
    return settings;
}

} // namespace quorlin
