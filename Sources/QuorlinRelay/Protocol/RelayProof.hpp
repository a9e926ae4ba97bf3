#pragma once

#include "QuorlinRelay/Protocol/RelayFrame.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quorlin::relay {

// The proof of an endpoint id: an Ed25519 signature by the endpoint key over the relay's
// challenge nonce, under a context of its own (see docs/relay.md, "Authentication").
class RelayProof {
public:
    static constexpr std::size_t messageSize = 96;
    // 30 ASCII bytes padded with zero bytes to 32.
    static constexpr char context[] = "quorlin-relay/1 endpoint proof";

    // The bytes that are signed: context (32) || nonce (32) || endpoint id (32).
    static std::array<std::uint8_t, messageSize> message(const RelayNonce& nonce,
                                                         const EndpointKey& endpointId);

    // The endpoint id (Ed25519 public key) of a 32-byte endpoint key (seed); absent for a key of
    // another size or one OpenSSL refuses.
    static std::optional<EndpointKey> endpointId(std::span<const std::uint8_t> endpointKey);

    // Signs the challenge with a 32-byte endpoint key; absent when the key is unusable.
    static std::optional<RelaySignature> sign(std::span<const std::uint8_t> endpointKey,
                                              const RelayNonce& nonce);

    // False for a public key no honest endpoint holds: a point of small order (whose signatures
    // anyone can forge) or a y coordinate not reduced modulo p (a second encoding of a point).
    static bool isStrictPublicKey(const EndpointKey& endpointId) noexcept;

    // True when `endpointId` is a strict public key and `signature` is its signature over the message of
    // `nonce`.
    static bool verify(const EndpointKey& endpointId, const RelayNonce& nonce,
                       const RelaySignature& signature);

    // A fresh nonce from the secure random generator. Throws std::runtime_error if it fails.
    static RelayNonce freshNonce();
};

} // namespace quorlin::relay
