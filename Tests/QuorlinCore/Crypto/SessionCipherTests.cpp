/*
 * Tests SessionCipher, which gives two identities one symmetric key from each side's own private
 * key and the other's raw public key. Both ends must derive equal ciphers and open each other's
 * sealed boxes, and a fixed key pair pins the salt and derivation to known output bytes. Peer keys
 * of the wrong length or all zeros are refused with CryptoError, and each way opening fails comes
 * out as PairingError with case tampered.
 */
#include "QuorlinCore/Crypto/CryptoError.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Crypto/SessionCipher.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// No key is passed, so the identity gets its own key pair; tests rely on two calls giving
// different keys.
PairingIdentity identity(std::string name) {
    return PairingIdentity(Uuid::random(), std::move(name));
}

TEST(SessionCipherTest, BothEndsDeriveTheSameKeyAndOpenEachOthersBoxes) {
    const auto host = identity("host");
    const auto device = identity("device");
    const SessionCipher onHost(host, device.publicKeyData());
    const SessionCipher onDevice(device, host.publicKeyData());
    // Equality compares the derived keys, so equal ciphers can open each other's boxes.
    EXPECT_EQ(onHost, onDevice);
    EXPECT_EQ(onDevice.open(onHost.seal(asBytes("to the device"))), toBytes("to the device"));
    EXPECT_EQ(onHost.open(onDevice.seal(asBytes("to the host"))), toBytes("to the host"));

    // The key depends on the two key pairs alone: a later derivation gives it again.
    EXPECT_EQ(SessionCipher(host, device.publicKeyData()), onHost);
    // Swapping in a different peer's public key gives a different key.
    EXPECT_NE(SessionCipher(host, identity("other").publicKeyData()), onHost);
}

TEST(SessionCipherTest, KeyIsHkdfOfTheSharedSecretWithTheFixedSalt) {
    // Keys of RFC 7748 section 6.1; pins the salt and the derivation so that a client built
    // elsewhere can check its own against it.
    auto raw = [](std::string_view hex) {
        // Decodes hex two characters per byte, each pair parsed in base 16.
        Bytes out;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
        }
        return out;
    };
    const PairingIdentity alice(
        Uuid::random(), "alice",
        X25519PrivateKey::fromRaw(raw("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb")));
    const auto bobKey = raw("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const SessionCipher cipher(alice, bobKey);
    EXPECT_EQ(SessionCipher::hkdfSalt, "quorlin-v1");
    // The key's bytes are copied into Bytes so they compare with the decoded expected value.
    EXPECT_EQ(Bytes(cipher.symmetricKey().bytes().begin(), cipher.symmetricKey().bytes().end()),
              raw("70562d466e04c3aa030be822fb692d288d210443159f497a4674419b463172e7"));
}

TEST(SessionCipherTest, RefusesPeerKeysThatAreNotAValidRawKey) {
    const auto own = identity("own");
    // Only a 32-byte raw key is accepted; shorter and longer lengths throw.
    for (std::size_t length : {0u, 31u, 33u}) {
        EXPECT_THROW(SessionCipher(own, Bytes(length, 9)), CryptoError) << length;
    }
    // Even at the right length, an all-zero key is refused.
    EXPECT_THROW(SessionCipher(own, Bytes(32, 0)), CryptoError) << "all-zero point";
}

TEST(SessionCipherTest, EveryOpenFailureIsTampered) {
    // Keys are built directly here, skipping any key exchange; the two differ only in the given
    // value.
    const SessionCipher cipher(SymmetricKey(SymmetricKey::Storage{5}));
    const SessionCipher other(SymmetricKey(SymmetricKey::Storage{6}));
    const Bytes sealed = cipher.seal(asBytes("x"));
    Bytes altered = sealed;
    // Flipping the top bit of the last byte is enough to make opening fail.
    altered.back() ^= 0x80;
    for (const auto& [name, box, key] :
         {std::tuple{"short", Bytes(27, 0), &cipher}, std::tuple{"altered", altered, &cipher},
          std::tuple{"other key", sealed, &other}}) {
        try {
            (void)key->open(box);
            ADD_FAILURE() << name << " opened";
        } catch (const PairingError& e) {
            EXPECT_EQ(e.which(), PairingError::Case::tampered) << name;
        }
    }
}

} // namespace
} // namespace quorlin
