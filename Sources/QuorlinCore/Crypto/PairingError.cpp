/*
 * Gives each failure case a fixed English text; as literals, they outlive any exception object.
 */
#include "QuorlinCore/Crypto/PairingError.hpp"

namespace quorlin {

const char* PairingError::what() const noexcept {
    switch (case_) {
    case Case::invalidQR:
        return "the pairing code is not valid";
    case Case::sealFailed:
        return "the message may not be sent unsealed";
    case Case::openFailed:
        return "the frame could not be opened";
    case Case::tampered:
        return "the sealed frame does not open with the session key";
    }
    // Reached only by a value outside the listed enumerators.
    return "pairing error";
}

} // namespace quorlin
