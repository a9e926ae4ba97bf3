#pragma once

#include "QuorlinRelay/Protocol/RelayFrame.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace quorlin::relay {

class RelayHub;

// The relay's judgement of a connection's first message after the challenge.
struct ProofVerdict {
    bool accepted = false;
    EndpointKey id{};            // the proven id (accepted), or the claimed one when it was read
    std::uint16_t closeCode = 0; // when refused
    std::string closeReason;     // for the close frame
    std::string logReason;       // for the log: never a token or a signature
};

// Judges `message` (binary or not) as an authenticate frame for `nonce`, in the order
// docs/relay.md gives: it decodes, the id's proof verifies, the token is the relay's.
ProofVerdict checkProof(std::span<const std::uint8_t> message, bool binary, const RelayNonce& nonce,
                        const RelayHub& hub);

// The 64 lowercase hex digits of an endpoint id, as the log writes it.
std::string hexOf(const EndpointKey& key);

} // namespace quorlin::relay
