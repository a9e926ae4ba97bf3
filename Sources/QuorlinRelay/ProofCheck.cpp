/*
 * Judges the first message a connection sends after the challenge. Text messages, frames that fail
 * to decode and frames of any other type all get a protocol-error refusal. An authenticate frame
 * must then pass the proof over the nonce and the hub's token check, in that order. The claimed id
 * goes into each refusal that comes after it is read. hexOf writes ids for the log.
 */
#include "QuorlinRelay/ProofCheck.hpp"

#include "QuorlinRelay/Protocol/RelayProof.hpp"
#include "QuorlinRelay/RelayCloseCode.hpp"
#include "QuorlinRelay/RelayHub.hpp"

#include <variant>

namespace quorlin::relay {

namespace {

// The id defaults to empty for refusals made before any frame was read.
ProofVerdict refusal(std::uint16_t code, std::string closeReason, std::string logReason,
                     const EndpointKey& id = {}) {
    return ProofVerdict{false, id, code, std::move(closeReason), std::move(logReason)};
}

} // namespace

ProofVerdict checkProof(std::span<const std::uint8_t> message, bool binary, const RelayNonce& nonce,
                        const RelayHub& hub) {
    // Points into body, which lives until the function returns.
    const AuthenticateFrame* authenticate = nullptr;
    RelayFrame::Body body;
    if (binary) {
        try {
            // Decode errors are swallowed so that a malformed frame ends in the same
            // protocol-error refusal as a text message.
            body = RelayFrame::decode(message);
            authenticate = std::get_if<AuthenticateFrame>(&body);
        } catch (const RelayFrameError&) {
        }
    }
    if (!authenticate)
        return refusal(protocolError, "expected an authenticate frame",
                       "protocol error before authentication");
    const auto& id = authenticate->endpointId;
    if (!RelayProof::verify(id, nonce, authenticate->signature))
        return refusal(proofFailed, "endpoint proof failed", "the proof of endpoint " + hexOf(id) + " failed",
                       id);
    // Only reached once the proof holds, so the token is judged only for a proven id.
    if (!hub.admits(authenticate->token))
        return refusal(tokenRefused, "access token refused",
                       "wrong or missing access token for endpoint " + hexOf(id), id);
    return ProofVerdict{true, id, 0, {}, {}};
}

std::string hexOf(const EndpointKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const auto byte : key) {
        // High nibble first, then low: byte 0xa7 gives "a7".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

} // namespace quorlin::relay
