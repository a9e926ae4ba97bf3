/*
 * Seals and opens ChaCha20-Poly1305 boxes through OpenSSL's EVP interface. Each public seal form
 * gets a nonce (random, or given for tests) and hands it to sealInto, which writes nonce,
 * ciphertext and tag into room the caller has sized. Each open form goes through openInto, which
 * splits the combined form, decrypts, checks the tag and wipes its output when the box does not
 * open. Both feed associated data and body through the piecewise helpers, so inputs longer than an
 * int can hold still work. All of them share one cipher fetched once per process.
 */
#include "QuorlinCore/Crypto/ChaChaPoly.hpp"

#include "QuorlinCore/Coding/SecureRandom.hpp"
#include "QuorlinCore/Crypto/OpenSslHandles.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <climits>

namespace quorlin::chaChaPoly {
namespace {

// An explicit fetch once per process instead of the implicit fetch that every init through
// EVP_chacha20_poly1305() would do.
const EVP_CIPHER* cipher() {
    // The static is initialised once, even under concurrent first calls; a failed fetch stays
    // null, so every later call reports it again.
    static const openssl::Cipher fetched(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    if (!fetched)
        openssl::fail("ChaCha20-Poly1305 unavailable");
    return fetched.get();
}

// EVP lengths are ints: feed longer input in pieces.
constexpr std::size_t maxPiece = std::size_t{1} << 30;

using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Input and output advance by the same offset, so `out` may be the input itself. Example: 3 GiB of
// input goes in as three pieces of 2^30 bytes.
bool updateAll(Update update, EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
    std::size_t done = 0;
    while (done < in.size()) {
        // Capping at 2^30 keeps the cast to int from overflowing.
        const int piece = static_cast<int>(std::min(in.size() - done, maxPiece));
        int written = 0;
        // A stream cipher writes as many bytes as it reads; any other count is failure, since the
        // next piece is written at out + done.
        if (update(ctx, out + done, &written, in.data() + done, piece) != 1 || written != piece)
            return false;
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

// The null output pointer makes EVP take these bytes as associated data, so `written` is not
// checked. Empty data feeds nothing.
bool addAssociatedData(Update update, EVP_CIPHER_CTX* ctx, ByteView aad) {
    std::size_t done = 0;
    while (done < aad.size()) {
        const int piece = static_cast<int>(std::min(aad.size() - done, maxPiece));
        int written = 0;
        if (update(ctx, nullptr, &written, aad.data() + done, piece) != 1)
            return false;
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

// Writes nonce, ciphertext and tag to `out`, which has room for plaintext.size() + overhead.
void sealInto(ByteView plaintext, const SymmetricKey& key, ByteView nonce, ByteView aad, std::uint8_t* out) {
    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Key and nonce are given here; the associated data must then come before any plaintext.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher(), key.bytes().data(), nonce.data(), nullptr) != 1) {
        openssl::fail("ChaCha20-Poly1305 seal could not start");
    }
    // The nonce goes first. In sealInPlace `out` is the box start, so the body lands on the
    // plaintext it reads.
    std::copy(nonce.begin(), nonce.end(), out);
    std::uint8_t* body = out + nonceSize;
    int finalLength = 0;
    // The order is required: associated data, then plaintext, then final. The tag exists only
    // after final and is written right after the ciphertext.
    if (!addAssociatedData(EVP_EncryptUpdate, ctx.get(), aad) ||
        !updateAll(EVP_EncryptUpdate, ctx.get(), body, plaintext) ||
        EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize),
                            body + plaintext.size()) != 1) {
        openssl::fail("ChaCha20-Poly1305 seal failed");
    }
}

} // namespace

// The result is exactly plaintext.size() + 28 bytes.
Bytes seal(ByteView plaintext, const SymmetricKey& key) {
    Bytes out;
    sealAppending(plaintext, key, out);
    return out;
}

void sealAppending(ByteView plaintext, const SymmetricKey& key, Bytes& out) {
    // Each call draws a fresh nonce; if drawing throws, `out` has not grown yet.
    std::array<std::uint8_t, nonceSize> nonce{};
    secureRandom::fill(nonce);
    const std::size_t start = out.size();
    // Example: 5 header bytes and 10 of plaintext give 5 + 10 + 28 = 43 bytes, sealed from offset
    // 5.
    out.resize(start + plaintext.size() + overhead);
    try {
        sealInto(plaintext, key, nonce, {}, out.data() + start);
    } catch (...) {
        // On failure the buffer shrinks back to what the caller had before the exception is
        // rethrown.
        out.resize(start);
        throw;
    }
}

void sealInPlace(std::span<std::uint8_t> box, const SymmetricKey& key) {
    // A box of exactly 28 bytes seals an empty plaintext.
    if (box.size() < overhead)
        throw CryptoError("ChaCha20-Poly1305 box shorter than nonce and tag");
    std::array<std::uint8_t, nonceSize> nonce{};
    secureRandom::fill(nonce);
    // The cipher runs in place when input and output are the same bytes.
    sealInto(ByteView(box).subspan(nonceSize, box.size() - overhead), key, nonce, {}, box.data());
}

Bytes sealWithNonce(ByteView plaintext, const SymmetricKey& key, ByteView nonce, ByteView associatedData) {
    if (nonce.size() != nonceSize)
        throw CryptoError("ChaCha20-Poly1305 nonce must be 12 bytes");
    // Sized exactly; sealInto fills every byte.
    Bytes out(plaintext.size() + overhead);
    sealInto(plaintext, key, nonce, associatedData, out.data());
    return out;
}

namespace {

// Decrypts the body of `combined` into `out` (which may be the body itself) and checks the tag.
// On failure `out` is wiped: unauthenticated bytes never reach a caller.
void openInto(ByteView combined, const SymmetricKey& key, ByteView associatedData, std::uint8_t* out) {
    // Checked before slicing, so first, last and subspan stay in range.
    if (combined.size() < overhead)
        throw CryptoError("ChaCha20-Poly1305 box shorter than nonce and tag");
    // Example: 100 bytes give nonce 0–11, body 12–83 (72 bytes), tag 84–99.
    const ByteView nonce = combined.first(nonceSize);
    const ByteView body = combined.subspan(nonceSize, combined.size() - overhead);
    const ByteView tag = combined.last(tagSize);

    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher(), key.bytes().data(), nonce.data(), nullptr) != 1) {
        openssl::fail("ChaCha20-Poly1305 open could not start");
    }
    int finalLength = 0;
    // The tag must be set before the final call, which verifies it. The first step that fails
    // skips the rest.
    const bool opened = addAssociatedData(EVP_DecryptUpdate, ctx.get(), associatedData) &&
                        updateAll(EVP_DecryptUpdate, ctx.get(), out, body) &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                                            const_cast<std::uint8_t*>(tag.data())) == 1 &&
                        EVP_DecryptFinal_ex(ctx.get(), out + body.size(), &finalLength) == 1;
    if (!opened) {
        // Whatever partial plaintext reached `out` is erased before the error.
        OPENSSL_cleanse(out, body.size());
        openssl::fail("ChaCha20-Poly1305 box does not open");
    }
}

} // namespace

Bytes open(ByteView combined, const SymmetricKey& key, ByteView associatedData) {
    // A too-short box gets an empty buffer rather than an underflowed size; openInto then throws.
    Bytes plaintext(combined.size() >= overhead ? combined.size() - overhead : 0);
    openInto(combined, key, associatedData, plaintext.data());
    return plaintext;
}

std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> combined, const SymmetricKey& key) {
    // With a short box the pointer is never used, because openInto throws before the subtraction
    // below runs.
    std::uint8_t* body = combined.data() + (combined.size() >= overhead ? nonceSize : 0);
    openInto(combined, key, {}, body);
    // The span aliases `combined`; the nonce and tag bytes around it are left as they were.
    return {body, combined.size() - overhead};
}

} // namespace quorlin::chaChaPoly
