/*
 * Encodes and decodes relay frames. decode dispatches on the type byte and requires each frame to
 * have its exact length. encode visits the variant. Both datagram types share one layout (type
 * byte, 32-byte id, payload), so encodeDatagram writes both and rewriteForDelivery can turn a send
 * frame into a received frame in place. Decoded datagram payloads are spans into the input buffer,
 * not copies.
 */
#include "QuorlinRelay/Protocol/RelayFrame.hpp"
#include "QuorlinRelay/Protocol/BigEndian.hpp"

#include <algorithm>

namespace quorlin::relay {

namespace {

using bigEndian::appendU16;
using bigEndian::appendU32;

// Does no bounds check; every caller has checked the frame length before reading N bytes at `at`.
template <std::size_t N>
std::array<std::uint8_t, N> readArray(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Requires an exact length, so trailing bytes are refused as firmly as a short frame.
void requireSize(std::span<const std::uint8_t> frame, std::size_t size, const char* what) {
    if (frame.size() != size)
        throw RelayFrameError(std::string(what) + " frame of the wrong length");
}

// A payload must hold 1 to maxDatagramPayload bytes. Decode and encode both apply this, so neither
// side accepts a frame the other would refuse.
void checkDatagramPayloadSize(std::size_t size) {
    if (size == 0)
        throw RelayFrameError("empty datagram");
    if (size > RelayFrame::maxDatagramPayload)
        throw RelayFrameError("datagram too large");
}

void encodeDatagram(std::vector<std::uint8_t>& out, RelayFrameType type, const EndpointKey& id,
    std::span<const std::uint8_t> payload) {
    checkDatagramPayloadSize(payload.size());
    out.reserve(RelayFrame::datagramHeaderSize + payload.size());
    out.push_back(static_cast<std::uint8_t>(type));
    append(out, id);
    append(out, payload);
}

} // namespace

RelayFrame::Body RelayFrame::decode(std::span<const std::uint8_t> frame) {
    if (frame.empty())
        throw RelayFrameError("empty frame");
    switch (static_cast<RelayFrameType>(frame[0])) {
    case RelayFrameType::challenge: {
        requireSize(frame, challengeSize, "challenge");
        // Layout: type at 0, version at 1, nonce at 2..33, which gives challengeSize 34.
        return ChallengeFrame{frame[1], readArray<32>(frame, 2)};
    }
    case RelayFrameType::authenticate: {
        if (frame.size() < authenticateFixedSize)
            throw RelayFrameError("authenticate frame too short");
        // The token length is big-endian at bytes 97..98, after type (1), id (32) and signature
        // (64), which is why the fixed part is 99. For example, 0x00 0x05 means a 5-byte token, so
        // the frame must be exactly 104 bytes.
        const std::size_t tokenSize = (std::size_t{frame[97]} << 8) | frame[98];
        // Checked before the exact-length test, so an oversized claim gets its own message.
        if (tokenSize > maxTokenSize)
            throw RelayFrameError("token too long");
        requireSize(frame, authenticateFixedSize + tokenSize, "authenticate");
        AuthenticateFrame out;
        out.endpointId = readArray<32>(frame, 1);
        out.signature = readArray<64>(frame, 33);
        // Unlike datagram payloads, the token is copied into a string and does not view the frame.
        out.token.assign(frame.begin() + authenticateFixedSize, frame.end());
        return out;
    }
    case RelayFrameType::welcome: {
        requireSize(frame, welcomeSize, "welcome");
        // maxDatagramSize is a big-endian 32-bit value at bytes 1..4.
        const std::uint32_t size = (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) |
            (std::uint32_t{frame[3]} << 8) | std::uint32_t{frame[4]};
        return WelcomeFrame{size};
    }
    case RelayFrameType::sendDatagram:
    case RelayFrameType::receivedDatagram: {
        if (frame.size() < datagramHeaderSize)
            throw RelayFrameError("datagram frame too short");
        // A frame of exactly 33 bytes leaves an empty payload, which the next line refuses.
        const auto payload = frame.subspan(datagramHeaderSize);
        checkDatagramPayloadSize(payload.size());
        const auto id = readArray<32>(frame, 1);
        // Both cases share this block, so the type byte is read again to choose the result.
        if (frame[0] == static_cast<std::uint8_t>(RelayFrameType::sendDatagram))
            return SendDatagramFrame{id, payload};
        return ReceivedDatagramFrame{id, payload};
    }
    }
    // A type byte outside the enumerators matches no case and ends here.
    throw RelayFrameError("unknown frame type");
}

std::vector<std::uint8_t> RelayFrame::encode(const Body& body) {
    std::vector<std::uint8_t> out;
    std::visit(
        [&out](const auto& frame) {
            using T = std::decay_t<decltype(frame)>;
            if constexpr (std::is_same_v<T, ChallengeFrame>) {
                out.push_back(static_cast<std::uint8_t>(RelayFrameType::challenge));
                out.push_back(frame.version);
                append(out, frame.nonce);
            } else if constexpr (std::is_same_v<T, AuthenticateFrame>) {
                if (frame.token.size() > maxTokenSize)
                    throw RelayFrameError("token too long");
                out.reserve(authenticateFixedSize + frame.token.size());
                out.push_back(static_cast<std::uint8_t>(RelayFrameType::authenticate));
                append(out, frame.endpointId);
                append(out, frame.signature);
                // The cast cannot truncate because the size was checked against maxTokenSize
                // (1024).
                appendU16(out, static_cast<std::uint16_t>(frame.token.size()));
                out.insert(out.end(), frame.token.begin(), frame.token.end());
            } else if constexpr (std::is_same_v<T, WelcomeFrame>) {
                out.push_back(static_cast<std::uint8_t>(RelayFrameType::welcome));
                appendU32(out, frame.maxDatagramSize);
            } else if constexpr (std::is_same_v<T, SendDatagramFrame>) {
                encodeDatagram(out, RelayFrameType::sendDatagram, frame.destination, frame.payload);
            } else {
                encodeDatagram(out, RelayFrameType::receivedDatagram, frame.source, frame.payload);
            }
        },
        body);
    return out;
}

std::vector<std::uint8_t> RelayFrame::encodeSendDatagram(
    const EndpointKey& destination, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    encodeDatagram(out, RelayFrameType::sendDatagram, destination, payload);
    return out;
}

// Frames shorter than the header are left untouched. The type byte is not checked, so the caller
// must pass a frame that already decoded as a send frame.
void RelayFrame::rewriteForDelivery(std::span<std::uint8_t> sendFrame, const EndpointKey& source) noexcept {
    if (sendFrame.size() < datagramHeaderSize)
        return;
    sendFrame[0] = static_cast<std::uint8_t>(RelayFrameType::receivedDatagram);
    // Replaces bytes 1..32 (the destination) with the sender's id, leaving the payload bytes where
    // they are.
    std::copy(source.begin(), source.end(), sendFrame.begin() + 1);
}

} // namespace quorlin::relay
