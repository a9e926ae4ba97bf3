/*
 * Tests MessageCodec. It frames a QuorlinMessage as one flag byte followed by either the message's
 * JSON text (0x00) or that text sealed by a SessionCipher (0x01). encode picks the flag from the
 * kind of message and whether a cipher is given. It throws PairingError sealFailed when a message
 * that must be sealed has no cipher. decodeFrame reads the flag, opens sealed bodies and reports
 * whether the frame was authenticated.
 */
#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Messages/SampleMessages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quorlin {
namespace {

using M = QuorlinMessage;

// A session cipher built from a fixed symmetric key and shared by the tests that need both ends to
// hold the same key.
const SessionCipher key(SymmetricKey(SymmetricKey::Storage{0x11, 0x22, 0x33}));

M pairingRequest() {
    return M::pairingRequest({samples::id(1), "Pocket", samples::publicKey(1), std::nullopt});
}
M pairingResponse(bool approved) {
    return M::pairingResponse({samples::id(2), "studio", samples::publicKey(2), approved});
}
M deviceApproval(bool approved) {
    return M::deviceApproval({samples::id(3), approved});
}

// Returns the case of the PairingError that action throws. If nothing is thrown it records a
// failure, and other exception types pass through to the test.
PairingError::Case caseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PairingError& e) {
        return e.which();
    }
    ADD_FAILURE() << "no PairingError";
    return PairingError::Case::invalidQR;
}

TEST(MessageCodecTest, HostAndDeviceSealAndOpenAcross) {
    const PairingIdentity host(Uuid::random(), "host");
    const PairingIdentity device(Uuid::random(), "device");
    // Each side builds its cipher from its own identity and the other side's public key, so a
    // frame sealed on one side opens on the other, in both directions.
    const SessionCipher onHost(host, device.publicKeyData());
    const SessionCipher onDevice(device, host.publicKeyData());
    for (const auto& message : samples::allKinds()) {
        // Pairing requests are skipped because they are encoded plain even when a cipher is given.
        if (message.kind() == M::Kind::pairingRequest)
            continue;
        const auto frame = MessageCodec::decodeFrame(MessageCodec::encode(message, &onHost), &onDevice);
        EXPECT_EQ(frame.message, message) << M::name(message.kind());
        EXPECT_TRUE(frame.authenticated);
        EXPECT_EQ(MessageCodec::decode(MessageCodec::encode(message, &onDevice), &onHost), message);
    }
}

TEST(MessageCodecTest, FlagByteFollowsWhatMayGoPlain) {
    struct Case {
        const char* name;
        M message;
        bool withCipher;
        std::optional<std::uint8_t> flag; // nothing: sealFailed
    };
    // Each case gives the expected flag, or nullopt for sealFailed. Pairing requests are always
    // plain. Refusals go plain without a cipher and sealed with one. Approving messages, pings and
    // terminal output must be sealed.
    const Case cases[] = {
        {"pairing request with a cipher", pairingRequest(), true, 0x00},
        {"pairing request without a cipher", pairingRequest(), false, 0x00},
        {"refusing response without a cipher", pairingResponse(false), false, 0x00},
        {"refusing response with a cipher", pairingResponse(false), true, 0x01},
        {"approving response without a cipher", pairingResponse(true), false, std::nullopt},
        {"approving response with a cipher", pairingResponse(true), true, 0x01},
        {"refusing approval without a cipher", deviceApproval(false), false, 0x00},
        {"refusing approval with a cipher", deviceApproval(false), true, 0x01},
        {"approval without a cipher", deviceApproval(true), false, std::nullopt},
        {"approval with a cipher", deviceApproval(true), true, 0x01},
        {"ping without a cipher", M::ping(), false, std::nullopt},
        {"ping with a cipher", M::ping(), true, 0x01},
        {"terminal output with a cipher", samples::allKinds()[0], true, 0x01},
        {"terminal output without a cipher", samples::allKinds()[0], false, std::nullopt},
    };
    for (const auto& c : cases) {
        const SessionCipher* cipher = c.withCipher ? &key : nullptr;
        if (!c.flag) {
            EXPECT_EQ(caseOf([&] { (void)MessageCodec::encode(c.message, cipher); }),
                      PairingError::Case::sealFailed)
                << c.name;
            continue;
        }
        const Bytes payload = MessageCodec::encode(c.message, cipher);
        ASSERT_FALSE(payload.empty()) << c.name;
        EXPECT_EQ(payload[0], *c.flag) << c.name;
        const std::string text = c.message.toJsonText();
        // A plain payload is exactly the flag followed by the message's JSON text.
        if (*c.flag == 0x00) {
            EXPECT_EQ(asText(ByteView(payload).subspan(1)), text) << c.name;
        } else {
            // A sealed payload is 29 bytes longer than the text: the flag plus 28 bytes of sealing
            // overhead, so a 10-byte text gives 39 bytes.
            EXPECT_EQ(payload.size(), text.size() + 29) << c.name;
        }
        const auto frame = MessageCodec::decodeFrame(payload, &key);
        EXPECT_EQ(frame.message, c.message) << c.name;
        // Decoding here always has a cipher, yet only sealed frames are reported as authenticated.
        EXPECT_EQ(frame.authenticated, *c.flag == 0x01) << c.name;
    }
}

TEST(MessageCodecTest, AppendingKeepsWhatWasThereAndUndoesAFailure) {
    const Bytes header{0xAB, 0xCD};
    // encodeAppending adds the frame after the existing header bytes and leaves the header
    // untouched.
    for (const auto& message : {samples::allKinds()[0], M::ping(), deviceApproval(false)}) {
        Bytes out = header;
        MessageCodec::encodeAppending(message, &key, out);
        ASSERT_GT(out.size(), header.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), header);
        EXPECT_EQ(MessageCodec::decodeFrame(ByteView(out).subspan(2), &key),
                  (MessageCodec::Frame{message, true}));
    }

    Bytes out = header;
    // When encoding throws, the buffer is restored to the header. Here it throws sealFailed
    // because there is no cipher; below it throws EncodingError from a NaN field.
    EXPECT_THROW(MessageCodec::encodeAppending(M::ping(), nullptr, out), PairingError);
    EXPECT_EQ(out, header);
    const auto notFinite = M::systemStats({std::nan(""), 0, 0, 1, 0, 0, 0, {}, true, true});
    EXPECT_THROW(MessageCodec::encodeAppending(notFinite, &key, out), EncodingError);
    EXPECT_EQ(out, header);
}

TEST(MessageCodecTest, SealingTwiceGivesDifferentBytesOfTheSameMessage) {
    // Two seals of the same ping differ in their bytes but open to the same message.
    const Bytes first = MessageCodec::encode(M::ping(), &key);
    const Bytes second = MessageCodec::encode(M::ping(), &key);
    EXPECT_NE(first, second);
    EXPECT_EQ(MessageCodec::decode(first, &key), M::ping());
    EXPECT_EQ(MessageCodec::decode(second, &key), M::ping());
}

TEST(MessageCodecTest, PlainPayloadsReadWithOrWithoutACipher) {
    Bytes plain{0x00};
    const std::string text = R"({"ping":{}})";
    plain.insert(plain.end(), text.begin(), text.end());
    // A hand-built 0x00 frame decodes with or without a cipher and is never marked authenticated.
    for (const SessionCipher* cipher : {static_cast<const SessionCipher*>(nullptr), &key}) {
        const auto frame = MessageCodec::decodeFrame(plain, cipher);
        EXPECT_EQ(frame.message, M::ping());
        EXPECT_FALSE(frame.authenticated);
    }
}

TEST(MessageCodecTest, DecodeRefusesWhatItCannotOpen) {
    const Bytes sealed = MessageCodec::encode(M::ping(), &key);
    const SessionCipher otherKey(SymmetricKey(SymmetricKey::Storage{0x44}));
    struct Case {
        const char* name;
        Bytes payload;
        const SessionCipher* cipher;
        PairingError::Case expected;
    };
    // Frames that cannot be read at all give openFailed: empty input, an unknown flag, or a sealed
    // flag with no cipher. Sealed frames that fail to open under the given key give tampered,
    // including frames cut to 28 or 29 bytes, which is no more than the flag and the overhead.
    std::vector<Case> cases = {
        {"empty", {}, &key, PairingError::Case::openFailed},
        {"empty without a cipher", {}, nullptr, PairingError::Case::openFailed},
        {"flag 0x02", {0x02, '{', '}'}, &key, PairingError::Case::openFailed},
        {"flag 0xFF", {0xFF}, &key, PairingError::Case::openFailed},
        {"sealed without a cipher", sealed, nullptr, PairingError::Case::openFailed},
        {"sealed flag alone without a cipher", {0x01}, nullptr, PairingError::Case::openFailed},
        {"sealed flag alone", {0x01}, &key, PairingError::Case::tampered},
        {"28 bytes in all", Bytes(sealed.begin(), sealed.begin() + 28), &key, PairingError::Case::tampered},
        {"29 bytes in all", Bytes(sealed.begin(), sealed.begin() + 29), &key, PairingError::Case::tampered},
        {"under another key", sealed, &otherKey, PairingError::Case::tampered},
    };
    // One bit changed anywhere after the flag byte.
    for (std::size_t bit = 8; bit < sealed.size() * 8; ++bit) {
        // Bits from 8 on lie past the flag byte; flipping any one of them must make the open fail
        // as tampered.
        Bytes altered = sealed;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        cases.push_back({"altered bit", altered, &key, PairingError::Case::tampered});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(caseOf([&] { (void)MessageCodec::decodeFrame(c.payload, c.cipher); }), c.expected)
            << c.name;
        // The same check on a temporary copy of the bytes must give the same case.
        EXPECT_EQ(caseOf([&] { (void)MessageCodec::decodeFrame(Bytes(c.payload), c.cipher); }), c.expected)
            << c.name << ", handed over";
    }
}

// Once a frame has opened, errors come from the JSON reader as DecodingError. This covers JSON
// naming no message, a sealed box holding text that is not JSON, and a plain flag with an empty
// body.
TEST(MessageCodecTest, JsonThatIsNotAMessageKeepsTheReadersError) {
    Bytes plain{0x00};
    const std::string text = R"({"nothing":{}})";
    plain.insert(plain.end(), text.begin(), text.end());
    EXPECT_THROW(MessageCodec::decodeFrame(plain, &key), DecodingError);

    Bytes sealed{0x01};
    // sealAppending builds a valid sealed frame around text that is not JSON.
    key.sealAppending(asBytes("not json at all"), sealed);
    EXPECT_THROW(MessageCodec::decodeFrame(sealed, &key), DecodingError) << "not tampered: the box opened";

    Bytes emptyPlain{0x00};
    EXPECT_THROW(MessageCodec::decodeFrame(emptyPlain, nullptr), DecodingError);
}

} // namespace
} // namespace quorlin
