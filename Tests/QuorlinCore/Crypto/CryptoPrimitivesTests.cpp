/*
 * Known-answer and property tests for the X25519, HKDF-SHA256 and ChaCha20-Poly1305 wrappers. hex
 * turns spaced or wrapped hex text into Bytes, so the published vectors can be pasted as they are.
 * The sealed form checked throughout is the 12-byte nonce, then the ciphertext, then the 16-byte
 * tag, 28 bytes more than the plaintext. Besides the published answers, the tests check that wrong
 * lengths, altered bits, a wrong key, missing associated data and boxes that are too short all
 * throw CryptoError.
 */
#include "QuorlinCore/Crypto/ChaChaPoly.hpp"
#include "QuorlinCore/Crypto/Hkdf.hpp"
#include "QuorlinCore/Crypto/X25519.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace quorlin {
namespace {

// Everything that is not a hex digit is skipped, so spaced groups parse, and a lone trailing digit
// is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    // The i + 1 < size bound makes the loop stop before an unpaired last digit.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

SymmetricKey keyFromHex(std::string_view text) {
    // The result of fromBytes is dereferenced without a check, so the text must give a key of
    // valid length.
    return *SymmetricKey::fromBytes(hex(text));
}

// RFC 7748 section 6.1: Alice's and Bob's key pairs and their shared secret.
constexpr std::string_view alicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view alicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view bobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view bobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view sharedSecret =
    "4a5d9d5b a4ce2de1 728e3bf4 80350f25 e07e21c9 47d19e33 76f09b3c 1e161742";

TEST(X25519Test, KnownAnswerFromRfc7748) {
    const auto alice = X25519PrivateKey::fromRaw(hex(alicePrivate));
    const auto bob = X25519PrivateKey::fromRaw(hex(bobPrivate));
    EXPECT_EQ(alice.publicKey().rawBytes(), hex(alicePublic));
    EXPECT_EQ(bob.publicKey().rawBytes(), hex(bobPublic));
    EXPECT_EQ(alice.sharedSecret(bob.publicKey()), hex(sharedSecret));
    // Bob's side is parsed from Alice's raw public bytes, which also checks fromRaw against the
    // published value.
    EXPECT_EQ(bob.sharedSecret(X25519PublicKey::fromRaw(hex(alicePublic))), hex(sharedSecret));
    EXPECT_EQ(alice.rawRepresentation(), hex(alicePrivate));
}

TEST(X25519Test, FreshKeysAgreeAndRoundTripTheirRawForm) {
    const X25519PrivateKey a;
    const X25519PrivateKey b;
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.sharedSecret(b.publicKey()), b.sharedSecret(a.publicKey()));
    const auto restored = X25519PrivateKey::fromRaw(a.rawRepresentation());
    EXPECT_TRUE(restored == a);
    EXPECT_EQ(restored.publicKey(), a.publicKey());
}

TEST(X25519Test, RefusesWrongLengths) {
    // Only 32 bytes is valid; lengths 0, 31, 33 and 64 must each throw for both the public and the
    // private type.
    for (std::size_t length : {0u, 31u, 33u, 64u}) {
        const Bytes raw(length, 0x42);
        EXPECT_THROW(X25519PublicKey::fromRaw(raw), CryptoError) << length;
        EXPECT_THROW(X25519PrivateKey::fromRaw(raw), CryptoError) << length;
    }
}

TEST(X25519Test, AgreementWithASmallOrderPointFails) {
    // The all-zero point and the point of order 8 (RFC 7748 section 6, "check for all-zero")
    // make every shared secret zero; the agreement must fail instead of giving a known key.
    const X25519PrivateKey own;
    for (const auto& point :
         {std::string(64, '0'),
          std::string("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
        const auto peer = X25519PublicKey::fromRaw(hex(point));
        // The result is cast to void because only the throw matters here.
        EXPECT_THROW((void)own.sharedSecret(peer), CryptoError) << point;
    }
}

// Every field except name and length is hex text; length is the number of output bytes asked for.
struct HkdfCase {
    std::string_view name;
    std::string_view ikm;
    std::string_view salt;
    std::string_view info;
    std::size_t length;
    std::string_view okm;
};

// RFC 5869 appendix A, test cases 1 to 3.
const HkdfCase hkdfCases[] = {
    {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"longer inputs",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323"
     "33435363738"
     "393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f9091929"
     "39495969798"
     "999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e"
     "3e4e5e6e7e8"
     "e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
     "00c2f09b836"
     "7793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(HkdfTest, KnownAnswersFromRfc5869) {
    for (const auto& c : hkdfCases) {
        EXPECT_EQ(hkdf::sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length), hex(c.okm)) << c.name;
    }
}

// The largest output is 255 × 32 = 8160 bytes; 0 and 8161 must both throw.
TEST(HkdfTest, RefusesOutputLengthsOutsideTheStandard) {
    const Bytes ikm(32, 1);
    EXPECT_THROW(hkdf::sha256(ikm, {}, {}, 0), CryptoError);
    EXPECT_THROW(hkdf::sha256(ikm, {}, {}, 255 * 32 + 1), CryptoError);
    EXPECT_EQ(hkdf::sha256(ikm, {}, {}, 255 * 32).size(), 255u * 32);
}

// RFC 8439 section 2.8.2.
constexpr std::string_view aeadKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view aeadNonce = "070000004041424344454647";
constexpr std::string_view aeadAad = "50515253c0c1c2c3c4c5c6c7";
constexpr std::string_view aeadPlaintext = "Ladies and Gentlemen of the class of '99: If I could offer you "
                                           "only one tip for the future, sunscreen would be it.";
constexpr std::string_view aeadCiphertext =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca967"
    "1282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328"
    "091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
constexpr std::string_view aeadTag = "1ae10b594f09e26a7e902ecbd0600691";

TEST(ChaChaPolyTest, KnownAnswerFromRfc8439) {
    const auto key = keyFromHex(aeadKey);
    // The sealed result must begin with the given nonce and then carry the ciphertext and tag, as
    // expected is built below.
    const Bytes sealed = chaChaPoly::sealWithNonce(asBytes(aeadPlaintext), key, hex(aeadNonce), hex(aeadAad));
    Bytes expected = hex(aeadNonce);
    for (auto part : {hex(aeadCiphertext), hex(aeadTag)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(sealed, expected);
    EXPECT_EQ(asText(chaChaPoly::open(sealed, key, hex(aeadAad))), aeadPlaintext);
    // Opening without the associated data must fail, since the tag covers it.
    EXPECT_THROW(chaChaPoly::open(sealed, key), CryptoError) << "the associated data is authenticated";
}

TEST(ChaChaPolyTest, SealDrawsAFreshNonceAndOpensBack) {
    const SymmetricKey key(SymmetricKey::Storage{7});
    const Bytes plaintext = toBytes("hello, terminal");
    const Bytes first = chaChaPoly::seal(plaintext, key);
    const Bytes second = chaChaPoly::seal(plaintext, key);
    // 12 nonce bytes plus a 16-byte tag: the 15-byte text seals to 43 bytes.
    EXPECT_EQ(first.size(), plaintext.size() + 28);
    // The first 12 bytes are the nonces, so two seals of the same text must differ there.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
    EXPECT_EQ(chaChaPoly::open(first, key), plaintext);
    EXPECT_EQ(chaChaPoly::open(second, key), plaintext);
    // Even an empty plaintext seals to a 28-byte box that opens back to empty bytes.
    EXPECT_EQ(chaChaPoly::open(chaChaPoly::seal({}, key), key), Bytes{});
}

TEST(ChaChaPolyTest, SealAppendingKeepsWhatIsInFront) {
    const SymmetricKey key(SymmetricKey::Storage{9});
    Bytes out{0xAA, 0xBB};
    // The box is added after the two bytes already there, giving 2 + 3 + 28 = 33.
    chaChaPoly::sealAppending(asBytes("abc"), key, out);
    ASSERT_EQ(out.size(), 2u + 3 + 28);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(chaChaPoly::open(ByteView(out).subspan(2), key), toBytes("abc"));
}

TEST(ChaChaPolyTest, SealsInPlaceAsTheCopyingSealDoesUnderThatNonce) {
    const SymmetricKey key(SymmetricKey::Storage{6});
    Bytes plaintext(1000);
    for (std::size_t i = 0; i < plaintext.size(); ++i)
        plaintext[i] = static_cast<std::uint8_t>(i * 7);
    // Room is left for a 12-byte nonce in front and a 16-byte tag behind the plaintext.
    Bytes box(12);
    box.insert(box.end(), plaintext.begin(), plaintext.end());
    box.resize(box.size() + 16);
    chaChaPoly::sealInPlace(box, key);
    // Whatever nonce sealInPlace wrote into the first 12 bytes is fed to the copying seal, which
    // must give the same box.
    EXPECT_EQ(box, chaChaPoly::sealWithNonce(plaintext, key, ByteView(box).first(12)));
    EXPECT_EQ(chaChaPoly::open(box, key), plaintext);

    // 27 is one byte short of the 28 bytes of nonce and tag.
    Bytes tooSmall(27);
    EXPECT_THROW(chaChaPoly::sealInPlace(tooSmall, key), CryptoError);
}

TEST(ChaChaPolyTest, OpensInPlaceAndWipesWhatDoesNotOpen) {
    const SymmetricKey key(SymmetricKey::Storage{4});
    Bytes box = chaChaPoly::seal(asBytes("in place"), key);
    const auto plaintext = chaChaPoly::openInPlace(box, key);
    // The opened text is a view into box just after the nonce, not a copy.
    EXPECT_EQ(plaintext.data(), box.data() + 12);
    EXPECT_EQ(asText(plaintext), "in place");

    Bytes altered = chaChaPoly::seal(asBytes("in place"), key);
    // Flipping a bit in the first ciphertext byte makes the tag check fail.
    altered[12] ^= 1;
    EXPECT_THROW(chaChaPoly::openInPlace(altered, key), CryptoError);
    // After a failed open, the 8 ciphertext bytes between nonce and tag are zeroed.
    EXPECT_EQ(Bytes(altered.begin() + 12, altered.end() - 16), Bytes(8, 0));
    Bytes tooShort(27, 1);
    EXPECT_THROW(chaChaPoly::openInPlace(tooShort, key), CryptoError);
}

TEST(ChaChaPolyTest, OpenRefusesEveryAlteredOrShortBox) {
    const SymmetricKey key(SymmetricKey::Storage{1, 2, 3});
    const Bytes sealed = chaChaPoly::seal(asBytes("some bytes"), key);
    // Covers every bit of nonce, ciphertext and tag: 38 bytes, so 304 altered boxes.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes altered = sealed;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_THROW(chaChaPoly::open(altered, key), CryptoError) << "bit " << bit;
    }
    // Every length from 0 to 27 is shorter than nonce plus tag and must throw.
    for (std::size_t length = 0; length < 28; ++length) {
        EXPECT_THROW(chaChaPoly::open(ByteView(sealed).first(length), key), CryptoError) << length;
    }
    // A key that differs in a single byte must not open the box.
    EXPECT_THROW(chaChaPoly::open(sealed, SymmetricKey(SymmetricKey::Storage{1, 2, 4})), CryptoError);
}

} // namespace
} // namespace quorlin
