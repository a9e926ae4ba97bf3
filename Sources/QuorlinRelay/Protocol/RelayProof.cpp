/*
 * Builds and checks Ed25519 endpoint proofs through the OpenSSL EVP interface. Private keys come
 * from 32-byte seeds. The signed message is the zero-padded context, then the nonce, then the
 * endpoint id. sign derives the id from the same seed, so the message it signs carries the
 * signer's own public key. verify refuses non-strict keys before OpenSSL parses them. unique_ptr
 * wrappers free the EVP objects on every return path.
 */
#include "QuorlinRelay/Protocol/RelayProof.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace quorlin::relay {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// A seed of any size other than 32 gives null, which endpointId and sign turn into nullopt.
Pkey privateKey(std::span<const std::uint8_t> seed) {
    if (seed.size() != 32)
        return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// The y coordinates (little-endian, sign bit cleared) of the eight points of small order: the
// identity (1), the point of order 2 (p - 1), those of order 4 (0) and those of order 8.
constexpr std::array<EndpointKey, 5> smallOrderY{{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

// y >= p = 2^255 - 19: y is not reduced, the same point has a shorter encoding.
bool yNotReduced(const EndpointKey& y) {
    // In little-endian, p = 2^255 - 19 is 0xed, then thirty 0xff bytes, then 0x7f. So y >= p
    // exactly when the top byte is 0x7f, the middle bytes are all 0xff and the low byte is at
    // least 0xed. A low byte of 0xee, for example, is p + 1.
    if (y[31] != 0x7f || y[0] < 0xed)
        return false;
    return std::all_of(y.begin() + 1, y.end() - 1, [](std::uint8_t byte) { return byte == 0xff; });
}

} // namespace

bool RelayProof::isStrictPublicKey(const EndpointKey& endpointId) noexcept {
    EndpointKey y = endpointId;
    // The top bit holds the sign of x, so it is cleared and only y is compared.
    y[31] &= 0x7f;
    // A point of small order verifies signatures made without any private key; x = 0 with the sign
    // bit set (a non-canonical encoding) only occurs for y = 1 and y = p - 1, both listed here.
    if (yNotReduced(y) || std::find(smallOrderY.begin(), smallOrderY.end(), y) != smallOrderY.end())
        return false;
    return true;
}

std::array<std::uint8_t, RelayProof::messageSize> RelayProof::message(const RelayNonce& nonce,
                                                                      const EndpointKey& endpointId) {
    std::array<std::uint8_t, messageSize> out{};
    // The context plus its terminating NUL must fit in the 32-byte slot.
    static_assert(sizeof(context) - 1 <= 32);
    // The NUL is not copied. The rest of the slot keeps the zeros from out{}.
    std::copy_n(context, sizeof(context) - 1, out.begin());
    // The nonce fills bytes 32..63 and the id fills bytes 64..95, for messageSize 96.
    std::copy(nonce.begin(), nonce.end(), out.begin() + 32);
    std::copy(endpointId.begin(), endpointId.end(), out.begin() + 64);
    return out;
}

std::optional<EndpointKey> RelayProof::endpointId(std::span<const std::uint8_t> endpointKey) {
    const auto key = privateKey(endpointKey);
    if (!key)
        return std::nullopt;
    EndpointKey out{};
    std::size_t size = out.size();
    // size is in/out: the buffer capacity going in, the bytes written coming out. Any other length
    // is refused.
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size())
        return std::nullopt;
    return out;
}

std::optional<RelaySignature> RelayProof::sign(std::span<const std::uint8_t> endpointKey,
                                               const RelayNonce& nonce) {
    const auto key = privateKey(endpointKey);
    // The seed is parsed twice, once for the private key and once to derive the id. Both must
    // succeed.
    const auto id = endpointId(endpointKey);
    if (!key || !id)
        return std::nullopt;
    const MdCtx ctx(EVP_MD_CTX_new());
    // OpenSSL's Ed25519 takes no separate digest (null here) and signs the whole message in one
    // EVP_DigestSign call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    const auto signed_ = message(nonce, *id);
    RelaySignature out{};
    std::size_t size = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &size, signed_.data(), signed_.size()) != 1 ||
        size != out.size())
        return std::nullopt;
    return out;
}

bool RelayProof::verify(const EndpointKey& endpointId, const RelayNonce& nonce,
                        const RelaySignature& signature) {
    if (!isStrictPublicKey(endpointId))
        return false;
    const Pkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, endpointId.data(), endpointId.size()));
    if (!key)
        return false;
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    const auto signed_ = message(nonce, endpointId);
    // Only a return of 1 counts as verified. A result of 0 or an error result both give false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), signed_.data(), signed_.size()) ==
           1;
}

RelayNonce RelayProof::freshNonce() {
    RelayNonce out{};
    // Throws instead of returning, so a nonce is only handed out when the generator reported
    // success.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("secure random generator failed");
    return out;
}

} // namespace quorlin::relay
