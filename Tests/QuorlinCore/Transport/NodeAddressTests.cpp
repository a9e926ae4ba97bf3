/*
 * Tests the JSON form of IrohNodeAddress and the raw texts of ConfiguredRelayPosture. For
 * addresses, each case is written with toJson, dumped, parsed back and compared; other tests pin
 * which keys are written, how a null or missing relay reads, and which DecodingError kind each
 * malformed object raises. For postures, one table ties each value to its raw text and display
 * name, and its row order to allConfiguredRelayPostures.
 */
#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"
#include "QuorlinCore/Transport/IrohNodeAddress.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

const std::string endpoint = "8f3c2a1b9d0e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";

TEST(IrohNodeAddress, RoundTripsThroughJson) {
    // The cases cover an absent relay, an empty relay, a relay with two direct addresses, and an
    // empty endpoint ID; the round trip must keep absent and "" apart.
    const IrohNodeAddress cases[] = {
        {endpoint, std::nullopt, {}},
        {endpoint, "", {}},
        {endpoint, "https://relay.example.net./", {"127.0.0.1:4433", "[::1]:4433"}},
        {"", std::nullopt, {"192.168.1.2:1"}},
    };
    for (const auto& address : cases) {
        const auto text = json::dump(address.toJson());
        // Streaming the text prints the JSON that failed to round-trip.
        EXPECT_EQ(json::read<IrohNodeAddress>(json::parse(text)), address) << text;
    }
}

TEST(IrohNodeAddress, LeavesOutAnAbsentRelayButAlwaysWritesDirectAddresses) {
    const IrohNodeAddress bare{endpoint, std::nullopt, {}};
    // An absent relay leaves the "relayURL" key out entirely, yet "directAddresses" is written
    // even when empty.
    EXPECT_EQ(bare.toJson(), (Json{{"endpointID", endpoint}, {"directAddresses", Json::array()}}));

    const IrohNodeAddress emptyRelay{endpoint, "", {}};
    EXPECT_EQ(emptyRelay.toJson().at("relayURL"), "");
    // An empty relay text is a value, so it must not compare equal to no relay.
    EXPECT_NE(emptyRelay, bare);
}

TEST(IrohNodeAddress, NullRelayReadsAsAbsentAndUnknownMembersAreIgnored) {
    const auto withNull = json::read<IrohNodeAddress>(
        json::parse(R"({"endpointID":"e","relayURL":null,"directAddresses":[],"x":1})"));
    const auto without =
        json::read<IrohNodeAddress>(json::parse(R"({"directAddresses":[],"endpointID":"e"})"));
    // A null relay and a missing one read the same; the extra member "x" and the order of keys
    // make no difference.
    EXPECT_EQ(withNull, without);
    EXPECT_FALSE(withNull.relayURL.has_value());
}

TEST(IrohNodeAddress, OrderOfDirectAddressesMatters) {
    const IrohNodeAddress a{endpoint, std::nullopt, {"127.0.0.1:1", "127.0.0.1:2"}};
    const IrohNodeAddress b{endpoint, std::nullopt, {"127.0.0.1:2", "127.0.0.1:1"}};
    // Equality compares direct addresses as an ordered list, not as a set.
    EXPECT_NE(a, b);
}

TEST(IrohNodeAddress, MalformedObjectsFailToRead) {
    using K = DecodingError::Kind;
    // A missing key expects keyNotFound, a null required value valueNotFound, and any wrong JSON
    // type, a top-level array included, typeMismatch.
    const std::pair<std::string_view, K> cases[] = {
        {R"({"endpointID":"e"})", K::keyNotFound},
        {R"({"directAddresses":[]})", K::keyNotFound},
        {R"({"endpointID":null,"directAddresses":[]})", K::valueNotFound},
        {R"({"endpointID":7,"directAddresses":[]})", K::typeMismatch},
        {R"({"endpointID":"e","directAddresses":"127.0.0.1:1"})", K::typeMismatch},
        {R"({"endpointID":"e","directAddresses":[1]})", K::typeMismatch},
        {R"({"endpointID":"e","relayURL":3,"directAddresses":[]})", K::typeMismatch},
        {R"(["e"])", K::typeMismatch},
    };
    for (const auto& [text, kind] : cases) {
        try {
            json::read<IrohNodeAddress>(json::parse(text));
            // Reached only when the read did not throw.
            ADD_FAILURE() << "read: " << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), kind) << text;
        }
    }
}

TEST(ConfiguredRelayPosture, RawValuesDisplayNamesAndOrder) {
    struct Case {
        ConfiguredRelayPosture posture;
        std::string_view raw;
        std::string_view display;
    };
    const Case cases[] = {
        {ConfiguredRelayPosture::n0Default, "n0Default", "Default (no relay)"},
        {ConfiguredRelayPosture::pinnedSelfHosted, "pinnedSelfHosted", "Pinned self-hosted"},
        {ConfiguredRelayPosture::directOnly, "directOnly", "Direct only"},
    };
    // Matching sizes mean the loop checks every posture, and its order, by index.
    ASSERT_EQ(std::size(cases), allConfiguredRelayPostures.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allConfiguredRelayPostures[i], c.posture);
        EXPECT_EQ(rawValue(c.posture), c.raw);
        EXPECT_EQ(fromRawValue<ConfiguredRelayPosture>(c.raw), c.posture);
        EXPECT_EQ(displayName(c.posture), c.display);
        EXPECT_EQ(json::write(c.posture), Json(std::string(c.raw)));
        EXPECT_EQ(json::read<ConfiguredRelayPosture>(Json(std::string(c.raw))), c.posture);
    }
}

TEST(ConfiguredRelayPosture, OnlyTheExactRawTextsRead) {
    for (const std::string_view raw :
         {"N0Default", "DirectOnly", "directonly", " directOnly", "n0 default", ""}) {
        EXPECT_FALSE(fromRawValue<ConfiguredRelayPosture>(raw).has_value()) << raw;
        EXPECT_THROW(json::read<ConfiguredRelayPosture>(Json(std::string(raw))), DecodingError) << raw;
    }
    // A number or a null, not a string at all, also throws.
    EXPECT_THROW(json::read<ConfiguredRelayPosture>(Json(0)), DecodingError);
    EXPECT_THROW(json::read<ConfiguredRelayPosture>(Json()), DecodingError);
}

} // namespace
} // namespace quorlin
