#include "QuorlinCore/Crypto/Hkdf.hpp"

#include "QuorlinCore/Crypto/OpenSslHandles.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace quorlin::hkdf {
namespace {

// SHA-256 output length; RFC 5869 allows at most 255 blocks of it.
constexpr std::size_t hashLength = 32;

// Fetching resolves the provider; once per process is enough.
EVP_KDF* hkdfAlgorithm() {
    static const openssl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    return kdf.get();
}

} // namespace

Bytes sha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > 255 * hashLength) {
        throw CryptoError("HKDF-SHA256 output length out of range: " + std::to_string(length));
    }
    EVP_KDF* algorithm = hkdfAlgorithm();
    if (!algorithm)
        openssl::fail("HKDF unavailable");
    openssl::KdfCtx ctx(EVP_KDF_CTX_new(algorithm));
    if (!ctx)
        openssl::fail("HKDF context unavailable");

    char digest[] = "SHA256";
    // OSSL_PARAM wants non-const pointers but only reads through them.
    auto octets = [](const char* name, ByteView bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    };
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial);
    // An empty salt means a string of zeros of hash length (RFC 5869 2.2), which OpenSSL uses
    // when no salt is given.
    if (!salt.empty())
        params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty())
        params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();

    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        openssl::fail("HKDF-SHA256 derivation failed");
    }
    return out;
}

} // namespace quorlin::hkdf
