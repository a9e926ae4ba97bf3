// Candidate messages and probes: what goes on the wire, and what is refused.
#include "QuicTransport/detail/PeerSignals.hpp"

#include <gtest/gtest.h>

namespace quictransport::detail {
namespace {

// One v4 and one v6 address, so the round trip covers both address families.
Candidates sample() {
    Candidates candidates;
    candidates.generation = 7;
    candidates.keyId = {1, 2, 3, 4, 5, 6, 7, 8};
    candidates.key.fill(0x5a);
    candidates.addresses = {UdpEndpoint(boost::asio::ip::make_address("203.0.113.2"), 40000),
                            UdpEndpoint(boost::asio::ip::make_address("2001:db8::7"), 443)};
    return candidates;
}

TEST(PeerSignals, CandidatesRoundTrip) {
    const auto decoded = decodeCandidates(encodeCandidates(sample()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->generation, 7u);
    EXPECT_EQ(decoded->keyId, sample().keyId);
    EXPECT_EQ(decoded->key, sample().key);
    EXPECT_EQ(decoded->addresses, sample().addresses);
}

TEST(PeerSignals, MalformedCandidatesAreRefused) {
    const auto good = encodeCandidates(sample());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    // Dropping the last byte cuts the final address short, and adding one after it must also be
    // refused. The decoder accepts only an exact length.
    cases.push_back({"cut short", {good.begin(), good.end() - 1}});
    auto trailing = good;
    trailing.push_back(0);
    cases.push_back({"trailing byte", trailing});
    auto version = good;
    version[1] = 2;
    cases.push_back({"other version", version});
    auto family = good;
    // The offsets step past the two leading bytes (the second is the version), four for the
    // generation, eight for the key id and sixteen for the key. That lands on the address count,
    // and one more byte on the first address's family.
    family[2 + 4 + 8 + 16 + 1] = 5;
    cases.push_back({"unknown family", family});
    auto count = good;
    // The decoder refuses a count above maxCandidates, while the encoder (next test) cuts a longer
    // list down to maxCandidates instead.
    count[2 + 4 + 8 + 16] = static_cast<std::uint8_t>(maxCandidates + 1);
    cases.push_back({"too many", count});
    for (const auto& c : cases) {
        EXPECT_FALSE(decodeCandidates(c.bytes)) << c.name;
    }
}

TEST(PeerSignals, AtMostSixteenAddressesTravel) {
    auto many = sample();
    // Forty addresses go in and only the first maxCandidates come out, so a long list still
    // encodes to a message the decoder accepts.
    many.addresses.assign(40, UdpEndpoint(boost::asio::ip::make_address("192.0.2.1"), 1));
    const auto decoded = decodeCandidates(encodeCandidates(many));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->addresses.size(), maxCandidates);
}

TEST(PeerSignals, ProbesAreAuthenticatedByTheReceiversKey) {
    ProbeKey key;
    key.fill(0x11);
    ProbeKey other;
    other.fill(0x22);
    Probe probe;
    probe.response = true;
    probe.transaction.fill(0x33);
    probe.keyId = {9, 9, 9, 9, 9, 9, 9, 9};
    auto bytes = encodeProbe(probe, key);
    ASSERT_TRUE(looksLikeStun(bytes));
    // peekProbe takes no key: it reads the response flag, transaction and key id before anything
    // is authenticated. verifyProbe is the check that ties the bytes to a key.
    const auto peeked = peekProbe(bytes);
    ASSERT_TRUE(peeked);
    EXPECT_TRUE(peeked->response);
    EXPECT_EQ(peeked->transaction, probe.transaction);
    EXPECT_EQ(peeked->keyId, probe.keyId);
    EXPECT_TRUE(verifyProbe(bytes, key));
    EXPECT_FALSE(verifyProbe(bytes, other));
    // In a STUN header, bytes 8 to 19 hold the transaction id, so byte 10 falls inside it and the
    // authentication must cover it.
    bytes[10] ^= 1; // a changed transaction id
    EXPECT_FALSE(verifyProbe(bytes, key));
}

TEST(PeerSignals, QuicPacketsAreNotProbes) {
    // A long header (first bit set) and a short header whose bytes 4..7 are not the cookie.
    std::vector<std::uint8_t> initial(1200, 0);
    // STUN messages begin with their two top bits clear, so a first byte of 0xc0 rules the packet
    // out at once.
    initial[0] = 0xc0;
    EXPECT_FALSE(looksLikeStun(initial));
    // Here the first byte passes that test, but bytes 4 to 7 are 0x21 rather than the STUN magic
    // cookie 0x2112A442. That difference alone must keep the packet from being taken as a probe.
    std::vector<std::uint8_t> greased(60, 0x21);
    greased[0] = 0x01; // a short header with the fixed bit cleared, as greasing allows
    EXPECT_FALSE(looksLikeStun(greased));
    EXPECT_FALSE(peekProbe(greased));
}

} // namespace
} // namespace quictransport::detail
