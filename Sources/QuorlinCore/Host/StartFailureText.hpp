#pragma once

#include "QuorlinCore/PTY/PseudoTerminalError.hpp"

#include <string>

namespace quorlin {

// Why a terminal could not start its program, for a person: which program could not start, no
// free terminal, too many open files, and so on. Never an internal name of the failure. The text
// begins in lower case and ends with a full stop; it follows "… couldn't start on this computer: ".
std::string startFailureReason(const PseudoTerminalError& error);

} // namespace quorlin
