/*
 * Converts a pairing request to and from a JSON object under its member names.
 */
#include "QuorlinCore/Messages/PairingRequest.hpp"

namespace quorlin {

Json PairingRequest::toJson() const {
    return json::ObjectWriter()
        .set("deviceID", deviceID)
        .set("deviceName", deviceName)
        .set("publicKey", publicKey)
        .set("sessionToken", sessionToken)
        .take();
}

PairingRequest PairingRequest::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // sessionToken is the only optional member, so a request without a token still reads. The
    // public key is read as bytes with no check of its length.
    return {r.required<Uuid>("deviceID"), r.required<std::string>("deviceName"),
            r.required<Bytes>("publicKey"), r.optional<std::string>("sessionToken")};
}

} // namespace quorlin
