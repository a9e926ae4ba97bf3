/*
 * Builds the user-facing text of a session error, which the constructor stores for what().
 */
#include "QuorlinCore/Agent/AgentSessionError.hpp"

#include "QuorlinCore/Agent/AgentTexts.hpp"

namespace quorlin {

std::string AgentSessionError::userFacingMessage() const {
    switch (case_) {
    case Case::alreadyRunning:
        return std::string(agentTexts::alreadyRunning);
    case Case::executableNotFound:
        break;
    }
    // The agent's name, then the folders searched, then a full stop.
    return std::string(displayName(kind_)) + std::string(agentTexts::notInstalledSuffix) +
           agentSearchFoldersText() + std::string(agentTexts::notInstalledEnd);
}

} // namespace quorlin
