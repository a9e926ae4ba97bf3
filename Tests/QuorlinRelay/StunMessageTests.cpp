/*
 * Checks the STUN codec against the RFC 5769 vectors and against hand-built malformed datagrams.
 * header builds a 20-byte STUN header with a chosen type and length, the magic cookie and the RFC
 * transaction id, and concat appends body bytes, so every case is written as header plus body.
 * Encoders are compared byte for byte and round-tripped through the decoders; decoders are also
 * fed one broken rule at a time, where rejection shows as an empty optional.
 */
#include "QuorlinRelay/Protocol/StunMessage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace quorlin::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The transaction id and addresses of RFC 5769, sections 2.2 and 2.3.
const StunMessage::TransactionId rfcTransaction{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                                0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
const StunAddress rfcIpv4 = StunAddress::ipv4({192, 0, 2, 1}, 32853);
const StunAddress rfcIpv6 = StunAddress::ipv6(
    {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 32853);

// length counts only the body after these 20 bytes and is written big-endian like type; e.g.
// header(0x0101, 12) begins 01 01 00 0c.
Bytes header(std::uint16_t type, std::uint16_t length) {
    Bytes out(20);
    out[0] = static_cast<std::uint8_t>(type >> 8);
    out[1] = static_cast<std::uint8_t>(type);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    // The STUN magic cookie, which the decoders check at bytes 4 to 7.
    const std::uint8_t cookie[] = {0x21, 0x12, 0xa4, 0x42};
    std::copy(std::begin(cookie), std::end(cookie), out.begin() + 4);
    std::copy(rfcTransaction.begin(), rfcTransaction.end(), out.begin() + 8);
    return out;
}

// a is taken by value so a temporary header is extended in place and returned without another
// copy.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Beyond the exact bytes, each encoded response must decode back to the same transaction id and
// address, for both families.
TEST(StunMessageTest, ResponsesMatchTheXorValuesOfRfc5769) {
    EXPECT_EQ(
        StunMessage::encodeBindingResponse(rfcTransaction, rfcIpv4),
        concat(header(0x0101, 12), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}));
    EXPECT_EQ(
        StunMessage::encodeBindingResponse(rfcTransaction, rfcIpv6),
        concat(header(0x0101, 24), {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                                    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9}));
    for (const auto& address : {rfcIpv4, rfcIpv6}) {
        const auto decoded =
            StunMessage::decodeBindingResponse(StunMessage::encodeBindingResponse(rfcTransaction, address));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->transactionId, rfcTransaction);
        EXPECT_EQ(decoded->mappedAddress, address);
    }
}

TEST(StunMessageTest, AnIpv4MappedAddressIsAnsweredAsIpv4) {
    const auto mapped = StunAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 32853);
    EXPECT_EQ(StunMessage::encodeBindingResponse(rfcTransaction, mapped),
              StunMessage::encodeBindingResponse(rfcTransaction, rfcIpv4));
}

// The SOFTWARE value is 11 bytes (length 0x000b) plus one padding byte, so the reader must round
// the length up to four to find the address at offset 16; the header length 28 is 16 + 12.
TEST(StunMessageTest, ResponseReaderSkipsOtherAttributes) {
    // SOFTWARE "test vector " as in RFC 5769, before the address.
    const Bytes software{0x80, 0x22, 0x00, 0x0b, 't', 'e', 's', 't', ' ', 'v', 'e', 'c', 't', 'o', 'r', 0x20};
    const Bytes address{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
    const auto decoded =
        StunMessage::decodeBindingResponse(concat(concat(header(0x0101, 28), software), address));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->mappedAddress, rfcIpv4);
}

TEST(StunMessageTest, RequestsRoundTripAndMayCarryAttributes) {
    // Padded to the size of the largest answer, so the relay never sends more than it received.
    const Bytes request = StunMessage::encodeBindingRequest(rfcTransaction);
    // The request carries one attribute of type 0x0026 with 20 zero bytes, so it is 20 + 4 + 20 =
    // 44 bytes in all.
    EXPECT_EQ(request, concat(header(0x0001, 24), concat({0x00, 0x26, 0x00, 0x14}, Bytes(20, 0))));
    EXPECT_EQ(request.size(), StunMessage::largestResponseSize);
    // An IPv6 response is also 20 + 4 + 20 = 44 bytes, which is why the request is padded to that
    // size.
    EXPECT_EQ(StunMessage::encodeBindingResponse(rfcTransaction, StunAddress::ipv6({0x20, 1}, 1)).size(),
              StunMessage::largestResponseSize);
    EXPECT_EQ(StunMessage::decodeBindingRequest(request), rfcTransaction);
    // A bare header of length 0 is accepted too, and so is an unknown attribute whose 3-byte value
    // is padded to 4.
    EXPECT_EQ(StunMessage::decodeBindingRequest(header(0x0001, 0)), rfcTransaction);
    const Bytes withSoftware = concat(header(0x0001, 8), {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0});
    EXPECT_EQ(StunMessage::decodeBindingRequest(withSoftware), rfcTransaction);
}

// Each datagram breaks one rule of the request reader: byte 4 set to 0x22 spoils the cookie, and
// popping a byte leaves a 19-byte header. The two length cases show the declared body length must
// equal the bytes present, and the two attribute cases that an attribute's length, rounded up to
// four, must fit in the body.
TEST(StunMessageTest, MalformedRequestsAreNotAnswered) {
    Bytes badCookie = header(0x0001, 0);
    badCookie[4] = 0x22;
    Bytes shortHeader = header(0x0001, 0);
    shortHeader.pop_back();
    const struct {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"short header", shortHeader},
        {"wrong magic cookie", badCookie},
        {"top bits set", header(0xC001, 0)},
        {"indication", header(0x0011, 0)},
        {"success response", header(0x0101, 0)},
        {"other method", header(0x0002, 0)},
        {"length beyond the datagram", header(0x0001, 4)},
        {"length short of the datagram", concat(header(0x0001, 0), {0, 0, 0, 0})},
        {"length not a multiple of four", concat(header(0x0001, 2), {0, 0})},
        {"attribute header cut off", concat(header(0x0001, 4), {0x80, 0x22, 0x00, 0x05})},
        {"attribute value past the end", concat(header(0x0001, 8), {0x80, 0x22, 0x00, 0x05, 1, 2, 3, 4})},
    };
    // c.what is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases)
        EXPECT_FALSE(StunMessage::decodeBindingRequest(c.datagram).has_value()) << c.what;
}

// The response reader needs a success response carrying an address attribute whose family and
// length agree; a request, an error response with an otherwise valid attribute, family 3, an IPv4
// family with a 20-byte value and an empty value are each refused.
TEST(StunMessageTest, ResponsesWithoutAUsableAddressAreRefused) {
    const struct {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"no attribute", header(0x0101, 0)},
        {"a request", StunMessage::encodeBindingRequest(rfcTransaction)},
        {"error response", concat(header(0x0111, 12),
                                  {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43})},
        {"unknown family", concat(header(0x0101, 12),
                                  {0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43})},
        {"IPv4 family with an IPv6 length",
         concat(header(0x0101, 24), {0x00, 0x20, 0x00, 0x14, 0x00, 0x01, 0xa1, 0x47, 1,  2,  3,  4,
                                     5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16})},
        {"value too short", concat(header(0x0101, 4), {0x00, 0x20, 0x00, 0x00})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(StunMessage::decodeBindingResponse(c.datagram).has_value()) << c.what;
}

} // namespace
} // namespace quorlin::relay
