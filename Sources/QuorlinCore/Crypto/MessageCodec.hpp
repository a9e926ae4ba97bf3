#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Crypto/SessionCipher.hpp"
#include "QuorlinCore/Messages/QuorlinMessage.hpp"

#include <cstdint>

// Turns one message into the payload of one frame and back: a flag byte, then the JSON text
// (plain) or its sealed box (nonce, ciphertext, tag). Only a pairing request, and a refusal
// while no key is shared, may go plain.
namespace quorlin::MessageCodec {

inline constexpr std::uint8_t plainFlag = 0x00;
inline constexpr std::uint8_t sealedFlag = 0x01;

// A decoded message, and whether it arrived sealed and opened with the given cipher.
struct Frame {
    QuorlinMessage message;
    bool authenticated = false;

    bool operator==(const Frame&) const = default;
};

// The frame payload of `message`. `cipher` may be null. A pairing request always goes plain;
// with a cipher everything else is sealed; without one only a refusal (pairing response or
// device approval with approved false) goes plain and anything else throws
// PairingError(sealFailed). JSON writing errors and failures of the primitive pass through.
Bytes encode(const QuorlinMessage& message, const SessionCipher* cipher);

// The same payload appended to `out`, written and sealed where it lies there: `out` grows at most
// once, and not at all when it has the room. On a throw `out` is as it was.
void encodeAppending(const QuorlinMessage& message, const SessionCipher* cipher, Bytes& out);

// Reads one frame payload. `cipher` may be null. Throws PairingError(openFailed) for an empty
// payload, an unknown flag, or a sealed payload without a cipher; PairingError(tampered) for
// a sealed payload that does not open; and the JSON reader's DecodingError for text that is
// not a message. A plain payload is read whether or not a cipher is given.
Frame decodeFrame(ByteView payload, const SessionCipher* cipher);

// The same for a payload the caller hands over: a sealed one is opened where it lies instead of
// into a second buffer.
Frame decodeFrame(Bytes&& payload, const SessionCipher* cipher);

// The same for a payload the caller lends, such as a frame inside a receive buffer: a sealed one
// is opened where it lies, which leaves the payload's bytes changed.
Frame decodeFrameInPlace(std::span<std::uint8_t> payload, const SessionCipher* cipher);

// decodeFrame without the authenticated flag.
QuorlinMessage decode(ByteView payload, const SessionCipher* cipher);

} // namespace quorlin::MessageCodec
