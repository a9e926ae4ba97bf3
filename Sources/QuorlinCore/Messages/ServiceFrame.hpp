#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin {

// What a service frame carries: the body of one HTTP fetch, one web-socket message, a status
// text or a failure text of the service connection.
enum class ServiceFrameKind { htmlSnapshot, wsText, state, error };

template <> struct RawValues<ServiceFrameKind> {
    static constexpr std::array table{
        std::pair{ServiceFrameKind::htmlSnapshot, std::string_view{"htmlSnapshot"}},
        std::pair{ServiceFrameKind::wsText, std::string_view{"wsText"}},
        std::pair{ServiceFrameKind::state, std::string_view{"state"}},
        std::pair{ServiceFrameKind::error, std::string_view{"error"}},
    };
};

// One piece of output of a service session.
struct ServiceFrame {
    Uuid sessionID;
    ServiceFrameKind kind;
    // The fetched body, the received message, or a status or failure text in UTF-8.
    Bytes data;
    // The service's address; set on snapshot and status frames.
    std::optional<std::string> url;

    Json toJson() const;
    static ServiceFrame fromJson(const Json& value);
    bool operator==(const ServiceFrame&) const = default;
};

// Text a client sends to a service session's web socket.
struct ServiceInputMessage {
    Uuid sessionID;
    std::string text;

    Json toJson() const;
    static ServiceInputMessage fromJson(const Json& value);
    bool operator==(const ServiceInputMessage&) const = default;
};

} // namespace quorlin
