/*
 * Checks the QUIC transport's small value types: endpoint identifiers made from a secret key or
 * parsed from hex text, relay URL checks in RelayMap, socket address text round trips, and the
 * send and receive stream buffers. Bad input is expected to show up in one of two ways: an empty
 * optional from the non-throwing forms, or a boost system_error carrying a specific Errc code from
 * the throwing forms. The send-buffer test follows one stream through its unsent, sent and
 * acknowledged states. It watches the shared_ptr use count to see when the writer's bytes are
 * released.
 */
#include "QuicTransport/EndpointId.hpp"
#include "QuicTransport/Errors.hpp"
#include "QuicTransport/RelayMode.hpp"
#include "QuicTransport/detail/SocketAddress.hpp"
#include "QuicTransport/detail/StreamBuffers.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <array>

namespace quictransport {
namespace {

// Reuses EndpointId's text parser to turn 64 hex digits into 32 raw bytes, so this helper only
// suits strings that are valid identifiers.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    auto id = EndpointId::fromText(hex);
    EXPECT_TRUE(id.has_value());
    return {id->bytes().begin(), id->bytes().end()};
}

TEST(QuicEndpointIdTest, PublicKeyOfTheSeedMatchesRfc8032) {
    // RFC 8032, section 7.1, test 1.
    const auto seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // The key derived from the seed must print as the expected text, in lower-case hex.
    EXPECT_EQ(EndpointId::fromSecretKey(seed).toText(),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(QuicEndpointIdTest, SecretKeyMustBeThirtyTwoBytes) {
    // Zero, one below and one above the required 32 bytes; the content is a fixed filler, so any
    // failure can come only from the length.
    for (const std::size_t size : {0u, 31u, 33u}) {
        std::vector<std::uint8_t> key(size, 7);
        EXPECT_THROW(EndpointId::fromSecretKey(key), boost::system::system_error) << size;
    }
}

TEST(QuicEndpointIdTest, TextIsExactlySixtyFourHexDigits) {
    const std::string valid = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    struct Case {
        std::string text;
        bool parses;
    };
    // Upper-case digits parse and print back in lower case; one digit short, one digit long,
    // empty, a non-hex first digit and a leading space all fail.
    const Case cases[] = {
        {valid, true},
        {"D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", true},
        {valid.substr(1), false},
        {valid + "0", false},
        {"", false},
        {"g" + valid.substr(1), false},
        {" " + valid.substr(1), false},
    };
    for (const auto& c : cases) {
        const auto id = EndpointId::fromText(c.text);
        EXPECT_EQ(id.has_value(), c.parses) << c.text;
        if (id) {
            EXPECT_EQ(id->toText(), valid);
            // parse is the throwing form of fromText and must agree with it, case by case, on both
            // success and value.
            EXPECT_EQ(EndpointId::parse(c.text), *id);
        } else {
            try {
                EndpointId::parse(c.text);
                ADD_FAILURE() << "parsed " << c.text;
            } catch (const boost::system::system_error& error) {
                // A rejected text surfaces as invalidEndpointId, not as some other error code.
                EXPECT_EQ(error.code(), make_error_code(Errc::invalidEndpointId));
            }
        }
    }
}

TEST(QuicRelayMapTest, InsertChecksThatTheUrlParses) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // Accepted: a bare host, a host with port and path, and a plain-http IPv4 host. Rejected:
    // empty text, no scheme, a scheme without a host, free text and a space inside the host.
    const Case cases[] = {
        {"https://relay.example.org", true},
        {"https://relay.example.org:8443/path", true},
        {"http://192.0.2.1", true},
        {"", false},
        {"relay.example.org", false},
        {"https://", false},
        {"not a url", false},
        {"https://exa mple.org", false},
    };
    for (const auto& c : cases) {
        RelayMap map;
        if (c.accepted) {
            // A fresh map per case, so a size of 1 shows that exactly this entry was kept.
            EXPECT_NO_THROW(map.insert({c.url, std::nullopt, std::nullopt})) << c.url;
            EXPECT_EQ(map.entries().size(), 1u);
        } else {
            try {
                map.insert({c.url, std::nullopt, std::nullopt});
                ADD_FAILURE() << "accepted " << c.url;
            } catch (const boost::system::system_error& error) {
                EXPECT_EQ(error.code(), make_error_code(Errc::invalidRelayUrl));
            }
        }
    }
}

TEST(QuicSocketAddressTest, ParsesAndPrintsBothFamilies) {
    struct Case {
        const char* text;
        bool parses;
    };
    // Accepted: IPv4 with a port and bracketed IPv6 with a port. Rejected: a missing port,
    // unbracketed IPv6, IPv4 in brackets, port 0 or above 65535, a host name, a non-digit port and
    // a missing colon after the bracket.
    const Case cases[] = {
        {"192.0.2.7:4433", true}, {"[2001:db8::7]:4433", true}, {"[::1]:1", true},
        {"192.0.2.7", false},     {"2001:db8::7:4433", false},  {"[192.0.2.7]:4433", false},
        {"192.0.2.7:0", false},   {"192.0.2.7:65536", false},   {"host.example:4433", false},
        {"192.0.2.7:44x", false}, {"[2001:db8::7]4433", false},
    };
    for (const auto& c : cases) {
        const auto parsed = detail::parseSocketAddress(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
        if (parsed) {
            // Formatting must give back the exact input, so every accepted form here is already in
            // the printed form.
            EXPECT_EQ(detail::formatSocketAddress(*parsed), c.text);
        }
    }
}

TEST(QuicSendBufferTest, HandsOutUnsentBytesAndDropsThemOnlyWhenAcknowledged) {
    detail::SendBuffer buffer;
    const auto first = std::make_shared<const detail::Bytes>(detail::Bytes{1, 2, 3});
    buffer.append(first);
    buffer.append(std::make_shared<const detail::Bytes>(detail::Bytes{4, 5}));
    // Four slots are more than the two chunks appended, so both fit and `all` comes back true.
    std::array<ngtcp2_vec, 4> vectors{};
    bool all = false;
    // One vector per appended chunk: 3 bytes, then 2 bytes, 5 in all.
    ASSERT_EQ(buffer.unsent(vectors.data(), vectors.size(), all), 2u);
    EXPECT_TRUE(all);
    // The writer's bytes themselves, not a copy, kept until acknowledged.
    EXPECT_EQ(vectors[0].base, first->data());
    // Two owners: the test's pointer and the buffer's own reference.
    EXPECT_EQ(first.use_count(), 2);
    // Marking 4 of 5 bytes sent uses up the first chunk and one byte of the second, leaving one
    // 1-byte vector that points at the value 5.
    buffer.markSent(4);
    ASSERT_EQ(buffer.unsent(vectors.data(), vectors.size(), all), 1u);
    EXPECT_EQ(vectors[0].len, 1u);
    EXPECT_EQ(vectors[0].base[0], 5);
    // The arguments read as offset and length: (0, 2) covers bytes 0–1, so ackedOffset is 2 while
    // byte 2 of the first chunk is still unacknowledged and its reference stays.
    buffer.acknowledge(0, 2);
    EXPECT_EQ(buffer.ackedOffset(), 2u);
    EXPECT_EQ(first.use_count(), 2);
    buffer.markSent(1);
    EXPECT_FALSE(buffer.hasUnsent());
    // (2, 3) covers bytes 2–4 and reaches the end offset 5, so both chunks are released and the
    // use count drops back to 1.
    buffer.acknowledge(2, 3);
    EXPECT_EQ(buffer.ackedOffset(), buffer.endOffset());
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(buffer.unsent(vectors.data(), vectors.size(), all), 0u);
}

TEST(QuicReceiveBufferTest, TakesInOrderAcrossBlocks) {
    detail::ReceiveBuffer buffer;
    std::vector<std::uint8_t> data(200'000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // i * 7 cut to a byte changes from each byte to the next, so a misordered or repeated span
        // shows up in the final comparison.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    // A take of 65,536 sits between the two appends, so takes and appends interleave across the
    // buffer's blocks.
    buffer.append({data.data(), 150'000});
    auto first = buffer.take(65'536);
    buffer.append({data.data() + 150'000, 50'000});
    std::vector<std::uint8_t> all = first;
    while (!buffer.empty()) {
        auto chunk = buffer.take(65'536);
        // take never returns more than asked; the loop drains the buffer until it is empty.
        EXPECT_LE(chunk.size(), 65'536u);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(all == data);
}

} // namespace
} // namespace quictransport
