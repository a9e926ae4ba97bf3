/*
 * Checks the relay's endpoint proofs. An id must be the Ed25519 public key of a 32-byte seed, and
 * the signed message must be a fixed context followed by the challenge nonce and the id. verify
 * must accept only the matching key, nonce and signature, and must refuse small-order and
 * non-canonical keys whatever the signature, as isStrictPublicKey does. Every test calls
 * RelayProof's static functions directly, with seeds from seedOf or keys parsed by keyOf.
 */
#include "QuorlinRelay/Protocol/RelayProof.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::relay {
namespace {

// A 32-byte seed of one repeated byte; different fills give different endpoint keys.
std::vector<std::uint8_t> seedOf(std::uint8_t fill) {
    return std::vector<std::uint8_t>(32, fill);
}

TEST(RelayProofTest, EndpointIdIsTheEd25519PublicKeyOfTheSeed) {
    // RFC 8032, section 7.1, test 1.
    const std::vector<std::uint8_t> seed{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                         0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                         0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    const EndpointKey expected{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    EXPECT_EQ(RelayProof::endpointId(seed), expected);
    EXPECT_EQ(RelayProof::endpointId(seedOf(1)).has_value(), true);
    // A seed one byte short or one byte long gives nullopt, for endpointId and for sign alike.
    EXPECT_FALSE(RelayProof::endpointId(std::vector<std::uint8_t>(31, 1)).has_value());
    EXPECT_FALSE(RelayProof::sign(std::vector<std::uint8_t>(33, 1), RelayNonce{}).has_value());
}

TEST(RelayProofTest, SignedMessageIsContextNonceAndId) {
    RelayNonce nonce;
    nonce.fill(0xA1);
    EndpointKey id;
    id.fill(0xB2);
    const auto message = RelayProof::message(nonce, id);
    // The context is 30 characters padded with two zero bytes to 32; the literal's own terminator
    // lies past the compared bytes. Checking both ends of each range fixes bytes 32 to 63 as the
    // nonce and 64 to 95 as the id.
    EXPECT_EQ(std::memcmp(message.data(), "quorlin-relay/1 endpoint proof\0\0", 32), 0);
    EXPECT_EQ(message[32], 0xA1);
    EXPECT_EQ(message[63], 0xA1);
    EXPECT_EQ(message[64], 0xB2);
    EXPECT_EQ(message[95], 0xB2);
}

TEST(RelayProofTest, OnlyTheRightKeyNonceAndSignatureVerify) {
    // The proof is made for this nonce only, so any change to the nonce must make it fail.
    const auto nonce = RelayProof::freshNonce();
    const auto id = *RelayProof::endpointId(seedOf(1));
    const auto signature = *RelayProof::sign(seedOf(1), nonce);
    EXPECT_TRUE(RelayProof::verify(id, nonce, signature));

    // Each refusal below changes one input: one bit of the nonce, another seed's key, bit 0x40 of
    // signature byte 10, or a key made entirely of 0xff bytes.
    auto otherNonce = nonce;
    otherNonce[0] ^= 1;
    auto flipped = signature;
    flipped[10] ^= 0x40;
    EndpointKey notAKey;
    notAKey.fill(0xff);
    EXPECT_FALSE(RelayProof::verify(id, otherNonce, signature));
    EXPECT_FALSE(RelayProof::verify(*RelayProof::endpointId(seedOf(2)), nonce, signature));
    EXPECT_FALSE(RelayProof::verify(id, nonce, flipped));
    EXPECT_FALSE(RelayProof::verify(notAKey, nonce, signature));
    EXPECT_NE(RelayProof::freshNonce(), nonce);
}

// Reads 64 hex digits, two per byte in order, into a 32-byte key. Shorter input makes substr or
// stoi throw.
EndpointKey keyOf(std::string_view hex) {
    EndpointKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

TEST(RelayProofTest, SmallOrderAndNonCanonicalKeysAreRefusedWhateverTheSignature) {
    // With a small-order key, a signature whose R is a small-order point and S = 0 verifies for
    // some messages without any private key; the all-zero signature is one of them.
    const struct {
        const char* what;
        std::string_view key;
    } cases[] = {
        {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
        {"identity, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080"},
        {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"order 4, sign bit set", "0000000000000000000000000000000000000000000000000000000000000080"},
        {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
        {"order 8, sign bit set", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
        {"order 8, other y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
        {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y = p + 1 (the identity again)",
         "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"y = p + 9", "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    };
    // One nonce serves every case, since these keys must fail whatever the message.
    const auto nonce = RelayProof::freshNonce();
    for (const auto& c : cases) {
        const auto key = keyOf(c.key);
        EXPECT_FALSE(RelayProof::isStrictPublicKey(key)) << c.what;
        EXPECT_FALSE(RelayProof::verify(key, nonce, RelaySignature{})) << c.what;
    }
    // With the identity as key and as R, and S = 0, the equation holds for every nonce.
    RelaySignature identityR{};
    // R becomes byte 1 followed by zeros, the same bytes as the "identity" key of cases[0], and S
    // stays all zero.
    identityR[0] = 1;
    // Sixteen fresh nonces: if refusal depended on the nonce, some of these attempts would be
    // accepted.
    for (int i = 0; i < 16; ++i) {
        EXPECT_FALSE(RelayProof::verify(keyOf(cases[0].key), RelayProof::freshNonce(), RelaySignature{}));
        EXPECT_FALSE(RelayProof::verify(keyOf(cases[0].key), RelayProof::freshNonce(), identityR));
    }
    // A key from a real seed must still pass, so the strict check does not refuse everything.
    EXPECT_TRUE(RelayProof::isStrictPublicKey(*RelayProof::endpointId(seedOf(1))));
}

} // namespace
} // namespace quorlin::relay
