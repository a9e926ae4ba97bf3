#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Messages/NotificationKind.hpp"

#include <optional>
#include <string>

namespace quorlin {

// A notification the host engine raises for the desktop. It has a JSON form because it is a
// possible message payload, but no end sends one and both ignore one they receive.
struct NotificationDescriptor {
    NotificationKind kind = NotificationKind::pairingRequest;
    // The session it concerns; absent for a pairing request.
    std::optional<Uuid> sessionID;
    std::string title;
    std::string body;

    Json toJson() const;
    static NotificationDescriptor fromJson(const Json& value);
    bool operator==(const NotificationDescriptor&) const = default;
};

} // namespace quorlin
