/*
 * Maps an SSH tunnel spec to and from a JSON object with one key per field; only "user" may be
 * absent.
 */
#include "QuorlinCore/Models/SSHSpec.hpp"

namespace quorlin {

Json SSHSpec::toJson() const {
    return json::ObjectWriter()
        .set("host", host)
        .set("user", user)
        .set("remotePort", remotePort)
        .set("localPort", localPort)
        .take();
}

SSHSpec SSHSpec::fromJson(const Json& value) {
    const json::ObjectReader reader(value);
    // The values fill the fields by position, so the reads must follow the declaration order; the
    // ports are read with no range check.
    return {
        reader.required<std::string>("host"),
        reader.optional<std::string>("user"),
        reader.required<std::int64_t>("remotePort"),
        reader.required<std::int64_t>("localPort"),
    };
}

} // namespace quorlin
