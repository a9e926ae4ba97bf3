#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"

#include <exception>
#include <string>

namespace quorlin {

// Why an agent session could not start.
class AgentSessionError : public std::exception {
public:
    enum class Case {
        executableNotFound, // no executable of `agentKind()` was found
        alreadyRunning,     // the session runs already (kept for callers; nothing raises it)
    };

    static AgentSessionError executableNotFound(AgentKind kind) { return {Case::executableNotFound, kind}; }
    static AgentSessionError alreadyRunning() { return {Case::alreadyRunning, AgentKind::claude}; }

    Case which() const { return case_; }
    AgentKind agentKind() const { return kind_; }

    // The text shown to the user, unchanged.
    std::string userFacingMessage() const;
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const AgentSessionError& other) const {
        return case_ == other.case_ && (case_ != Case::executableNotFound || kind_ == other.kind_);
    }

private:
    AgentSessionError(Case which, AgentKind kind)
        : case_(which), kind_(kind), message_(userFacingMessage()) {}

    Case case_;
    AgentKind kind_;
    std::string message_;
};

} // namespace quorlin
