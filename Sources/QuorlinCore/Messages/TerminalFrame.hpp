#pragma once

#include "QuorlinCore/Coding/Json.hpp"

namespace quorlin {

// Raw terminal bytes of one session: input from the client, or one chunk of output from the
// host, escape sequences included.
struct TerminalFrame {
    Uuid sessionID;
    Bytes data;

    Json toJson() const;
    static TerminalFrame fromJson(const Json& value);
    bool operator==(const TerminalFrame&) const = default;
};

} // namespace quorlin
