#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quorlin::relay {

// An endpoint id on the wire: the 32-byte Ed25519 public key.
using EndpointKey = std::array<std::uint8_t, 32>;
using RelayNonce = std::array<std::uint8_t, 32>;
using RelaySignature = std::array<std::uint8_t, 64>;

enum class RelayFrameType : std::uint8_t {
    challenge = 0x01,
    authenticate = 0x02,
    welcome = 0x03,
    sendDatagram = 0x10,
    receivedDatagram = 0x11,
};

// Relay -> endpoint, first frame on every connection.
struct ChallengeFrame {
    std::uint8_t version = 1;
    RelayNonce nonce{};
    friend bool operator==(const ChallengeFrame&, const ChallengeFrame&) = default;
};

// Endpoint -> relay, the answer to the challenge.
struct AuthenticateFrame {
    EndpointKey endpointId{};
    RelaySignature signature{};
    std::string token; // empty when the endpoint has none
    friend bool operator==(const AuthenticateFrame&, const AuthenticateFrame&) = default;
};

// Relay -> endpoint after a successful proof.
struct WelcomeFrame {
    std::uint32_t maxDatagramSize = 0; // bytes of payload
    friend bool operator==(const WelcomeFrame&, const WelcomeFrame&) = default;
};

// Endpoint -> relay: one datagram for `destination`. The payload views the decoded buffer.
struct SendDatagramFrame {
    EndpointKey destination{};
    std::span<const std::uint8_t> payload;
    // Same id and same payload bytes.
    friend bool operator==(const SendDatagramFrame& a, const SendDatagramFrame& b) {
        return a.destination == b.destination && std::ranges::equal(a.payload, b.payload);
    }
};

// Relay -> endpoint: one datagram from `source`. The payload views the decoded buffer.
struct ReceivedDatagramFrame {
    EndpointKey source{};
    std::span<const std::uint8_t> payload;
    // Same id and same payload bytes.
    friend bool operator==(const ReceivedDatagramFrame& a, const ReceivedDatagramFrame& b) {
        return a.source == b.source && std::ranges::equal(a.payload, b.payload);
    }
};

// Thrown for a frame that does not decode; the relay closes the connection with a protocol error.
class RelayFrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One frame of the relay protocol (one binary WebSocket message), see docs/relay.md.
class RelayFrame {
public:
    using Body = std::variant<ChallengeFrame, AuthenticateFrame, WelcomeFrame, SendDatagramFrame,
        ReceivedDatagramFrame>;

    static constexpr std::size_t challengeSize = 34;
    static constexpr std::size_t authenticateFixedSize = 99;
    static constexpr std::size_t maxTokenSize = 1024;
    static constexpr std::size_t welcomeSize = 5;
    static constexpr std::size_t datagramHeaderSize = 33;
    static constexpr std::size_t maxDatagramPayload = 65535;
    // The largest frame of any type: a datagram frame with the largest payload.
    static constexpr std::size_t maxFrameSize = datagramHeaderSize + maxDatagramPayload;

    // Decodes one frame with strict length checks. Datagram payloads view `frame`, which must
    // outlive the result. Throws RelayFrameError.
    static Body decode(std::span<const std::uint8_t> frame);

    // Encodes a frame. Throws RelayFrameError for a value that cannot be sent: a token above
    // maxTokenSize, an empty datagram payload or one above maxDatagramPayload.
    static std::vector<std::uint8_t> encode(const Body& body);

    static std::vector<std::uint8_t> encodeSendDatagram(
        const EndpointKey& destination, std::span<const std::uint8_t> payload);

    // Turns a send-datagram frame, already decoded, into the received-datagram frame the
    // destination gets, in place: the type byte and the id change, the payload stays.
    static void rewriteForDelivery(std::span<std::uint8_t> sendFrame, const EndpointKey& source) noexcept;
};

} // namespace quorlin::relay
