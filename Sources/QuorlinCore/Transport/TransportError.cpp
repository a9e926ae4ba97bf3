#include "QuorlinCore/Transport/TransportError.hpp"

namespace quorlin {

const char* TransportError::what() const noexcept {
    // Kept free of the words the failure mapper looks for, so these classify as unknown failures.
    switch (case_) {
    case Case::notConnected:
        return "transport error: not connected";
    case Case::encodeFailed:
        return "transport error: encode failed";
    case Case::sendFailed:
        return "transport error: send failed";
    }
    return "transport error";
}

} // namespace quorlin
