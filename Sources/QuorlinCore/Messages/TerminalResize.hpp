#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <cstdint>

namespace quorlin {

// A client's report that a session's terminal has a new size, in character cells. The record
// puts no bound on the numbers; the terminal that applies them does.
struct TerminalResize {
    Uuid sessionID;
    std::int64_t columns;
    std::int64_t rows;

    Json toJson() const;
    static TerminalResize fromJson(const Json& value);
    bool operator==(const TerminalResize&) const = default;
};

} // namespace quorlin
