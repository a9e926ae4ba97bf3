#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorlin::relay {

// A transport address as STUN carries it: IPv4 (the first 4 bytes) or IPv6, and a port.
struct StunAddress {
    bool isIpv6 = false;
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;

    static StunAddress ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port);
    static StunAddress ipv6(std::array<std::uint8_t, 16> address, std::uint16_t port);
    friend bool operator==(const StunAddress&, const StunAddress&) = default;
};

struct StunBindingResponse {
    std::array<std::uint8_t, 12> transactionId{};
    StunAddress mappedAddress;
};

// The RFC 5389 subset the relay speaks: Binding requests, and success responses carrying
// XOR-MAPPED-ADDRESS. Decoders return absent for anything else; they never throw.
class StunMessage {
public:
    using TransactionId = std::array<std::uint8_t, 12>;

    static constexpr std::size_t headerSize = 20;
    static constexpr std::uint32_t magicCookie = 0x2112A442;
    static constexpr std::uint16_t bindingRequest = 0x0001;
    static constexpr std::uint16_t bindingSuccess = 0x0101;
    static constexpr std::uint16_t xorMappedAddress = 0x0020;
    static constexpr std::uint16_t padding = 0x0026; // RFC 5780
    // The largest success response: XOR-MAPPED-ADDRESS of an IPv6 address.
    static constexpr std::size_t largestResponseSize = headerSize + 4 + 20;

    // A request padded (with a PADDING attribute) to largestResponseSize, so a responder that
    // answers only requests at least as large as its answer answers it.
    static std::vector<std::uint8_t> encodeBindingRequest(const TransactionId& transactionId);

    // The size of the response to a request from `address` (IPv4-mapped counts as IPv4).
    static std::size_t responseSize(const StunAddress& address);

    // The transaction id of a well-formed Binding request (attributes are checked for shape and
    // otherwise ignored).
    static std::optional<TransactionId> decodeBindingRequest(std::span<const std::uint8_t> datagram);

    // A success response with XOR-MAPPED-ADDRESS; an IPv4-mapped IPv6 address is written as IPv4.
    static std::vector<std::uint8_t> encodeBindingResponse(const TransactionId& transactionId,
                                                           const StunAddress& address);

    // A well-formed success response with an XOR-MAPPED-ADDRESS attribute (the first one counts).
    static std::optional<StunBindingResponse> decodeBindingResponse(std::span<const std::uint8_t> datagram);
};

} // namespace quorlin::relay
