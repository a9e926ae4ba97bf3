#pragma once

#include <cstdint>
#include <exception>

namespace quorlin {

// Why a pseudo-terminal did not start its program. The cases carry no user-facing text; the
// session registry words it.
class PseudoTerminalError : public std::exception {
public:
    enum class Case {
        spawnSetupFailed, // preparing the spawn failed; errorNumber is what the failing call returned
        spawnFailed,      // posix_spawn failed with errorNumber (ENOENT for a missing program)
        openFailed,       // the master side could not be opened or moved above descriptor 2
        grantFailed,
        unlockFailed,
        slavePathFailed,
        slaveOpenFailed, // the slave side could not be opened or moved above descriptor 2
        alreadyRunning,  // a child is installed, or a start is in progress
    };

    explicit PseudoTerminalError(Case which, std::int32_t errorNumber = 0)
        : case_(which), errorNumber_(errorNumber) {}

    static PseudoTerminalError spawnSetupFailed(std::int32_t error) {
        return PseudoTerminalError(Case::spawnSetupFailed, error);
    }
    static PseudoTerminalError spawnFailed(std::int32_t error) {
        return PseudoTerminalError(Case::spawnFailed, error);
    }

    Case which() const { return case_; }
    // The error number carried by spawnSetupFailed and spawnFailed; 0 for the other cases.
    std::int32_t errorNumber() const { return errorNumber_; }

    bool operator==(const PseudoTerminalError& other) const {
        return case_ == other.case_ && errorNumber_ == other.errorNumber_;
    }

    const char* what() const noexcept override;

private:
    Case case_;
    std::int32_t errorNumber_;
};

} // namespace quorlin
