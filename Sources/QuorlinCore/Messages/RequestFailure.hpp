#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <optional>
#include <string>

namespace quorlin {

// The host's answer to a client request it cannot carry out. Answers carry no request
// identifier, so the kind of request is what ties the failure to what the client asked.
struct RequestFailure {
    enum class Request { sessionCreate, fileList, fileRead, gitStatus, systemStats };

    Request request;
    // The session identifier the client proposed, for a failed session creation only.
    std::optional<Uuid> sessionID;
    // The path exactly as a failed folder, file or git request named it.
    std::optional<std::string> path;
    // Shown to the user unchanged.
    std::string message;

    Json toJson() const;
    static RequestFailure fromJson(const Json& value);
    bool operator==(const RequestFailure&) const = default;
};

template <> struct RawValues<RequestFailure::Request> {
    using R = RequestFailure::Request;
    static constexpr std::array table{
        std::pair{R::sessionCreate, std::string_view{"sessionCreate"}},
        std::pair{R::fileList, std::string_view{"fileList"}},
        std::pair{R::fileRead, std::string_view{"fileRead"}},
        std::pair{R::gitStatus, std::string_view{"gitStatus"}},
        std::pair{R::systemStats, std::string_view{"systemStats"}},
    };
};

} // namespace quorlin
