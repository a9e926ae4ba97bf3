/*
 * Gives each PseudoTerminalError case its enumerator's name as the what() text. The return after
 * the switch covers a case_ value that matches none of the enumerators.
 */
#include "QuorlinCore/PTY/PseudoTerminalError.hpp"

namespace quorlin {

const char* PseudoTerminalError::what() const noexcept {
    switch (case_) {
    case Case::spawnSetupFailed:
        return "spawnSetupFailed";
    case Case::spawnFailed:
        return "spawnFailed";
    case Case::openFailed:
        return "openFailed";
    case Case::grantFailed:
        return "grantFailed";
    case Case::unlockFailed:
        return "unlockFailed";
    case Case::slavePathFailed:
        return "slavePathFailed";
    case Case::slaveOpenFailed:
        return "slaveOpenFailed";
    case Case::alreadyRunning:
        return "alreadyRunning";
    }
    return "PseudoTerminalError";
}

} // namespace quorlin
