#pragma once

#include "QuorlinCore/Transport/TransportFailureCode.hpp"

#include <string>

namespace quorlin {

// A failure as the user sees it: its code, one fixed sentence, and whether the client may
// retry on its own.
struct TransportFailureDescriptor {
    TransportFailureCode code = TransportFailureCode::unknown;
    std::string detail;
    bool retryable = false;

    bool operator==(const TransportFailureDescriptor&) const = default;
};

} // namespace quorlin
