/*
 * Codes an address as a JSON object with endpointID, relayURL and directAddresses. portMapping is
 * neither written nor read, so a decoded address never has one.
 */
#include "QuorlinCore/Transport/IrohNodeAddress.hpp"

namespace quorlin {

Json IrohNodeAddress::toJson() const {
    return json::ObjectWriter()
        .set("endpointID", endpointID)
        .set("relayURL", relayURL)
        .set("directAddresses", directAddresses)
        .take();
}

IrohNodeAddress IrohNodeAddress::fromJson(const Json& value) {
    const json::ObjectReader reader(value);
    return {
        reader.required<std::string>("endpointID"),
        reader.optional<std::string>("relayURL"),
        reader.required<std::vector<std::string>>("directAddresses"),
    };
}

} // namespace quorlin
