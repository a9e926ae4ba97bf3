#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quorlin {

// Why a pseudo-terminal did not start its program. The cases carry no user-facing text; the
// session registry words it.
class PseudoTerminalError : public std::exception {
public:
    enum class Case {
        spawnSetupFailed, // preparing the spawn failed; errorNumber is what the failing call returned
        spawnFailed,      // posix_spawn failed with errorNumber (ENOENT for a missing program)
        openFailed,       // the master side could not be opened or moved above descriptor 2 (errno)
        grantFailed,
        unlockFailed,
        slavePathFailed,
        slaveOpenFailed, // the slave side could not be opened or moved above descriptor 2
        alreadyRunning,  // a child is installed, or a start is in progress
    };

    explicit PseudoTerminalError(Case which, std::int32_t errorNumber = 0, std::string program = {})
        : case_(which), errorNumber_(errorNumber), program_(std::move(program)) {}

    static PseudoTerminalError spawnSetupFailed(std::int32_t error, std::string program = {}) {
        return PseudoTerminalError(Case::spawnSetupFailed, error, std::move(program));
    }
    static PseudoTerminalError spawnFailed(std::int32_t error, std::string program = {}) {
        return PseudoTerminalError(Case::spawnFailed, error, std::move(program));
    }

    Case which() const { return case_; }
    // The error number of the failing call: what spawnSetupFailed and spawnFailed were given,
    // errno for the terminal's own failures when it was known; 0 otherwise.
    std::int32_t errorNumber() const { return errorNumber_; }
    // The program that was to be started, when the failure concerns it; empty otherwise.
    const std::string& program() const { return program_; }

    // The program does not count: it only helps to word the failure.
    bool operator==(const PseudoTerminalError& other) const {
        return case_ == other.case_ && errorNumber_ == other.errorNumber_;
    }

    const char* what() const noexcept override;

private:
    Case case_;
    std::int32_t errorNumber_;
    std::string program_;
};

} // namespace quorlin
