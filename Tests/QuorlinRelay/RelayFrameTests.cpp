/*
 * Checks the relay's binary frame format, in which each frame is one type byte followed by a body.
 * Every body kind must survive encode then decode, and the datagram helpers must keep the key and
 * the payload. rewriteForDelivery must turn a send frame into the matching received frame in
 * place. Decode and encode must both throw RelayFrameError for any type or length the format
 * refuses. The helpers build raw frames so that each malformed case is just a type byte and a body
 * length.
 */
#include "QuorlinRelay/Protocol/RelayFrame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte of the key is set to fill, so the test keys differ only by that one value.
EndpointKey keyOf(std::uint8_t fill) {
    EndpointKey key;
    key.fill(fill);
    return key;
}

// Builds 1 + bodySize bytes, all set to fill except the type byte; for example, frameOf(0x03, 4)
// gives 5 bytes, the length of a welcome frame.
Bytes frameOf(std::uint8_t type, std::size_t bodySize, std::uint8_t fill = 0xAB) {
    Bytes frame(1 + bodySize, fill);
    frame[0] = type;
    return frame;
}

// The body is 98 + actual bytes of 'x'. The declared length goes big-endian into indexes 97 and
// 98, just after the 96 body bytes that a bare frameOf(0x02, 96) holds. For example, (5, 4) gives
// a 103-byte frame that declares a 5-byte token but carries only 4.
Bytes authenticateWithTokenLength(std::size_t declared, std::size_t actual) {
    Bytes frame = frameOf(0x02, 98 + actual, 'x');
    frame[97] = static_cast<std::uint8_t>(declared >> 8);
    frame[98] = static_cast<std::uint8_t>(declared);
    return frame;
}

// The token-less frame checks that a zero-length token field decodes back to an empty string.
TEST(RelayFrameTest, EveryFrameTypeRoundTrips) {
    ChallengeFrame challenge{1, {}};
    challenge.nonce.fill(0x5A);
    AuthenticateFrame authenticate{keyOf(1), {}, "secret token"};
    authenticate.signature.fill(0x33);
    const AuthenticateFrame noToken{keyOf(2), {}, ""};
    const WelcomeFrame welcome{0x01020304};

    for (const RelayFrame::Body& body : std::vector<RelayFrame::Body>{challenge, authenticate, noToken, welcome}) {
        const Bytes encoded = RelayFrame::encode(body);
        EXPECT_EQ(RelayFrame::decode(encoded), body);
    }
    // A welcome frame is type 0x03 followed by its 32-bit value, most significant byte first.
    EXPECT_EQ(RelayFrame::encode(welcome), (Bytes{0x03, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(RelayFrame::encode(challenge).size(), RelayFrame::challengeSize);
    // The 12 extra bytes are the length of "secret token".
    EXPECT_EQ(RelayFrame::encode(authenticate).size(), RelayFrame::authenticateFixedSize + 12);
}

// The sizes are the smallest payload, a common one and the largest one accepted.
TEST(RelayFrameTest, DatagramsKeepTheirIdAndPayloadAtTheLimits) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{1500}, RelayFrame::maxDatagramPayload}) {
        const Bytes payload(size, 0x42);
        const Bytes sent = RelayFrame::encodeSendDatagram(keyOf(7), payload);
        ASSERT_EQ(sent.size(), RelayFrame::datagramHeaderSize + size);
        // 0x10 is the type byte of a send frame; 0x11, the received frame, appears among the
        // malformed cases.
        EXPECT_EQ(sent[0], 0x10);
        const auto decoded = std::get<SendDatagramFrame>(RelayFrame::decode(sent));
        EXPECT_EQ(decoded.destination, keyOf(7));
        EXPECT_EQ(Bytes(decoded.payload.begin(), decoded.payload.end()), payload);

        const Bytes received = RelayFrame::encode(ReceivedDatagramFrame{keyOf(9), payload});
        const auto back = std::get<ReceivedDatagramFrame>(RelayFrame::decode(received));
        EXPECT_EQ(back.source, keyOf(9));
        EXPECT_EQ(back.payload.size(), size);
    }
}

// The rewritten buffer must match a fresh encode of the received frame byte for byte, so only the
// type and the key may change.
TEST(RelayFrameTest, DeliveryRewriteTurnsASendFrameIntoTheReceivedFrame) {
    const Bytes payload{1, 2, 3, 4, 5};
    Bytes frame = RelayFrame::encodeSendDatagram(keyOf(7), payload);
    RelayFrame::rewriteForDelivery(frame, keyOf(9));
    EXPECT_EQ(frame, RelayFrame::encode(ReceivedDatagramFrame{keyOf(9), payload}));
}

TEST(RelayFrameTest, MalformedFramesAreRefused) {
    const struct {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"empty", {}},
        {"type zero", frameOf(0x00, 40)},
        {"type between known ones", frameOf(0x04, 40)},
        {"type 0x12", frameOf(0x12, 40)},
        {"type 0xff", frameOf(0xff, 40)},
        {"challenge one byte short", frameOf(0x01, 32)},
        {"challenge one byte long", frameOf(0x01, 34)},
        {"authenticate without the token length", frameOf(0x02, 96)},
        {"authenticate token shorter than declared", authenticateWithTokenLength(5, 4)},
        {"authenticate token longer than declared", authenticateWithTokenLength(5, 6)},
        {"authenticate token above the limit", authenticateWithTokenLength(1025, 1025)},
        {"authenticate token length 0xffff", authenticateWithTokenLength(0xffff, 0)},
        {"welcome short", frameOf(0x03, 3)},
        {"welcome long", frameOf(0x03, 5)},
        {"send datagram without payload", frameOf(0x10, 32)},
        {"send datagram with a short id", frameOf(0x10, 20)},
        {"received datagram without payload", frameOf(0x11, 32)},
        {"send datagram above the largest payload", frameOf(0x10, 32 + RelayFrame::maxDatagramPayload + 1)},
    };
    // The streamed name shows which frame was wrongly accepted.
    for (const auto& c : cases)
        EXPECT_THROW(RelayFrame::decode(c.frame), RelayFrameError) << c.what;

    // 1024 is the largest token accepted, one below the 1025 that was refused above.
    EXPECT_NO_THROW(RelayFrame::decode(authenticateWithTokenLength(1024, 1024)));
}

// Encoding applies the reader's limits: a token over 1024 bytes, an empty payload and a payload
// one byte over the maximum all throw.
TEST(RelayFrameTest, EncodingRefusesWhatNoReaderWouldAccept) {
    EXPECT_THROW(RelayFrame::encode(AuthenticateFrame{keyOf(1), {}, std::string(1025, 't')}), RelayFrameError);
    EXPECT_THROW(RelayFrame::encodeSendDatagram(keyOf(1), {}), RelayFrameError);
    const Bytes tooLarge(RelayFrame::maxDatagramPayload + 1, 0);
    EXPECT_THROW(RelayFrame::encodeSendDatagram(keyOf(1), tooLarge), RelayFrameError);
}

} // namespace
} // namespace quorlin::relay
