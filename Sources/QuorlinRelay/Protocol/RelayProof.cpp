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

Pkey privateKey(std::span<const std::uint8_t> seed) {
    if (seed.size() != 32)
        return nullptr;
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

} // namespace

std::array<std::uint8_t, RelayProof::messageSize> RelayProof::message(
    const RelayNonce& nonce, const EndpointKey& endpointId) {
    std::array<std::uint8_t, messageSize> out{};
    static_assert(sizeof(context) - 1 <= 32);
    std::copy_n(context, sizeof(context) - 1, out.begin());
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
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size())
        return std::nullopt;
    return out;
}

std::optional<RelaySignature> RelayProof::sign(std::span<const std::uint8_t> endpointKey, const RelayNonce& nonce) {
    const auto key = privateKey(endpointKey);
    const auto id = endpointId(endpointKey);
    if (!key || !id)
        return std::nullopt;
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    const auto signed_ = message(nonce, *id);
    RelaySignature out{};
    std::size_t size = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &size, signed_.data(), signed_.size()) != 1 || size != out.size())
        return std::nullopt;
    return out;
}

bool RelayProof::verify(const EndpointKey& endpointId, const RelayNonce& nonce, const RelaySignature& signature) {
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, endpointId.data(), endpointId.size()));
    if (!key)
        return false;
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    const auto signed_ = message(nonce, endpointId);
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), signed_.data(), signed_.size()) == 1;
}

RelayNonce RelayProof::freshNonce() {
    RelayNonce out{};
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("secure random generator failed");
    return out;
}

} // namespace quorlin::relay
