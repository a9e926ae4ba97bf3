#include "QuorlinCore/Host/StartFailureText.hpp"

#include <cerrno>
#include <cstring>

namespace quorlin {
namespace {

using Case = PseudoTerminalError::Case;

// The program as a sentence names it.
std::string theProgram(const PseudoTerminalError& error) {
    return error.program().empty() ? std::string("its program") : "the program " + error.program();
}

// The system's own description of an error number, in brackets; empty without one.
std::string systemDetail(int errorNumber) {
    if (errorNumber == 0)
        return {};
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which need not be in `buffer`.
    const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    return text != nullptr && *text != '\0' ? " (" + std::string(text) + ")" : std::string();
}

// Causes that do not depend on which step failed; empty when the error is none of them.
std::string commonCause(int errorNumber) {
    switch (errorNumber) {
    case EMFILE:
    case ENFILE:
        return "too many files are open. Close some sessions or programs and try again.";
    case ENOMEM:
        return "this computer is short of memory.";
    default:
        return {};
    }
}

std::string spawnFailure(const PseudoTerminalError& error) {
    switch (error.errorNumber()) {
    case ENOENT:
    case ENOTDIR:
        return theProgram(error) + " wasn't found.";
    case EACCES:
    case EPERM:
        return theProgram(error) + " isn't allowed to run. Check that it is marked as executable.";
    case ENOEXEC:
        return error.program().empty() ? std::string("its program can't run on this computer.")
                                       : error.program() + " isn't a program this computer can run.";
    case EAGAIN:
        return "too many programs are running for your user.";
    case E2BIG:
        return "its command line and environment are too large.";
    default:
        return theProgram(error) + " couldn't be started" + systemDetail(error.errorNumber()) + ".";
    }
}

} // namespace

std::string startFailureReason(const PseudoTerminalError& error) {
    if (error.which() == Case::alreadyRunning)
        return "it is still running.";
    if (auto cause = commonCause(error.errorNumber()); !cause.empty())
        return cause;
    switch (error.which()) {
    case Case::spawnFailed:
        return spawnFailure(error);
    case Case::spawnSetupFailed:
        return theProgram(error) + " couldn't be prepared to start" + systemDetail(error.errorNumber()) + ".";
    case Case::openFailed:
        // posix_openpt reports an exhausted pool of terminals as ENOSPC (or EAGAIN).
        if (error.errorNumber() == ENOSPC || error.errorNumber() == EAGAIN)
            return "no free terminal is left. The system's limit on terminals has been reached.";
        return "no new terminal could be opened" + systemDetail(error.errorNumber()) + ".";
    case Case::grantFailed:
    case Case::unlockFailed:
    case Case::slavePathFailed:
    case Case::slaveOpenFailed:
        return "its new terminal couldn't be set up" + systemDetail(error.errorNumber()) + ".";
    case Case::alreadyRunning:
        break;
    }
    return "it couldn't be started.";
}

} // namespace quorlin
