/*
 * Tests that a Uuid prints as upper-case text and parses either case back to an equal value, that
 * `parse` refuses text with a wrong length, grouping, digit or braces, and that `random()` gives
 * version-four identifiers with no repeat in a thousand draws.
 */
#include "QuorlinCore/Coding/Uuid.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quorlin {
namespace {

TEST(Uuid, WritesUpperCaseAndReadsEitherCase) {
    const auto id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Parsing the printed form gives back an equal identifier, so `string()` and `parse()` undo
    // each other here.
    EXPECT_EQ(Uuid::parse(id->string()), id);
}

TEST(Uuid, RefusesMalformedText) {
    for (std::string_view bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                                 "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                 "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E}"}) {
        // The bad text is streamed into the message so that a failure names the case.
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = Uuid::random();
        // Index 14 is the first character of the third group, where the version digit sits.
        EXPECT_EQ(id.string()[14], '4');
        // `insert(...).second` is false for a value already seen, so any repeat fails the test.
        EXPECT_TRUE(seen.insert(id).second);
    }
}

} // namespace
} // namespace quorlin
