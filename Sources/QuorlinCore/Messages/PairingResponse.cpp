/*
 * Converts a pairing response to and from a JSON object under its member names.
 */
#include "QuorlinCore/Messages/PairingResponse.hpp"

namespace quorlin {

Json PairingResponse::toJson() const {
    return json::ObjectWriter()
        .set("hostID", hostID)
        .set("hostName", hostName)
        .set("publicKey", publicKey)
        .set("approved", approved)
        .take();
}

PairingResponse PairingResponse::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // All four members are required, refusals included, so a refusal must still carry the host's
    // id, name and public key.
    return {r.required<Uuid>("hostID"), r.required<std::string>("hostName"), r.required<Bytes>("publicKey"),
            r.required<bool>("approved")};
}

} // namespace quorlin
