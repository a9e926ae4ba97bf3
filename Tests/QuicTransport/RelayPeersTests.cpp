// The table of peers heard through a relay: senders that proved nothing cannot crowd out anyone.
#include "QuicTransport/detail/RelayPeers.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace quictransport::detail {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

EndpointId idFrom(std::uint64_t seed) {
    std::array<std::uint8_t, 32> bytes{};
    std::mt19937_64 random(seed);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    return EndpointId(bytes);
}

RelayPeerTable::Key keyOf(const EndpointId& id) {
    RelayPeerTable::Key key{};
    std::memcpy(key.data() + 8, id.bytes().data(), 8);
    return key;
}

TEST(RelayPeerTable, AFloodOfFreshSendersNeverLocksOutANewPeerNorPushesOutAKnownOne) {
    RelayPeerTable table;
    const auto known = idFrom(1);
    table.know(keyOf(known), known, 0);
    for (std::uint64_t i = 0; i < 65'536; ++i) {
        const auto stranger = idFrom(1000 + i);
        ASSERT_TRUE(table.heard(keyOf(stranger), stranger, i));
    }
    EXPECT_EQ(table.unprovenCount(), RelayPeerTable::Limits{}.maxUnproven);
    EXPECT_EQ(table.knownCount(), 1u);
    EXPECT_EQ(table.find(keyOf(known)), known);
    // The first stranger was forgotten long ago; a newcomer gets in and can be answered.
    EXPECT_FALSE(table.find(keyOf(idFrom(1000))).has_value());
    const auto newcomer = idFrom(2);
    ASSERT_TRUE(table.heard(keyOf(newcomer), newcomer, 70'000));
    EXPECT_EQ(table.find(keyOf(newcomer)), newcomer);
    // Its handshake completes: it is known from then on.
    table.know(keyOf(newcomer), newcomer, 70'001);
    EXPECT_TRUE(table.isKnown(keyOf(newcomer)));
    EXPECT_EQ(table.knownCount(), 2u);
}

TEST(RelayPeerTable, AnUnprovenSenderThatKeepsTalkingStaysWhileOthersComeAndGo) {
    RelayPeerTable table({.maxUnproven = 4, .maxKnown = 4, .idleExpiryNanos = second});
    const auto talker = idFrom(1);
    for (std::uint64_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(table.heard(keyOf(talker), talker, i));
        const auto stranger = idFrom(1000 + i);
        table.heard(keyOf(stranger), stranger, i);
    }
    EXPECT_EQ(table.find(keyOf(talker)), talker);
    EXPECT_EQ(table.unprovenCount(), 4u);
}

TEST(RelayPeerTable, AnAddressStaysWithTheIdThatHasIt) {
    RelayPeerTable table;
    const auto first = idFrom(1);
    auto twin = idFrom(2);
    // Another id with the same 64 bits, as only a key search of 2^64 steps would find.
    std::array<std::uint8_t, 32> bytes{};
    std::memcpy(bytes.data(), twin.bytes().data(), 32);
    std::memcpy(bytes.data(), first.bytes().data(), 8);
    twin = EndpointId(bytes);
    ASSERT_TRUE(table.heard(keyOf(first), first, 0));
    EXPECT_FALSE(table.heard(keyOf(twin), twin, 1));
    table.know(keyOf(first), first, 2);
    EXPECT_FALSE(table.heard(keyOf(twin), twin, 3));
    EXPECT_EQ(table.find(keyOf(first)), first);
}

TEST(RelayPeerTable, IdleKnownPeersAreForgottenUnlessAConnectionUsesThem) {
    RelayPeerTable table({.maxUnproven = 4, .maxKnown = 4, .idleExpiryNanos = 10 * second});
    const auto quiet = idFrom(1);
    const auto inUse = idFrom(2);
    const auto talking = idFrom(3);
    for (const auto& id : {quiet, inUse, talking}) {
        table.know(keyOf(id), id, 0);
    }
    table.heard(keyOf(talking), talking, 9 * second);
    table.expire(11 * second, [&](const RelayPeerTable::Key& key) { return key == keyOf(inUse); });
    EXPECT_FALSE(table.find(keyOf(quiet)).has_value());
    EXPECT_EQ(table.find(keyOf(inUse)), inUse);
    EXPECT_EQ(table.find(keyOf(talking)), talking);
    // Past the cap of known peers, the longest idle one makes room.
    for (std::uint64_t i = 10; i < 13; ++i) {
        table.know(keyOf(idFrom(i)), idFrom(i), 12 * second + i);
    }
    EXPECT_EQ(table.knownCount(), 4u);
    EXPECT_FALSE(table.find(keyOf(inUse)).has_value());
    EXPECT_EQ(table.find(keyOf(talking)), talking);
}

} // namespace
} // namespace quictransport::detail
