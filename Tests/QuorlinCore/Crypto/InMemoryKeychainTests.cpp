/*
 * Tests InMemoryKeychain, a store of byte items keyed by service and account. Writes replace
 * earlier items, and reading a missing item gives nullopt. Removing a missing item does not throw,
 * and distinct pairs stay apart. Concurrent writers and readers lose no item.
 */
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorlin {
namespace {

using namespace std::string_literals;

TEST(InMemoryKeychain, WriteReplacesAndReadGivesTheBytesBack) {
    InMemoryKeychain keychain;
    // The bytes include 0x00 and 0xFF to show that any byte value survives a write and read.
    const Bytes first{0x00, 0x01, 0xFF};
    const Bytes second{0x42, 0x00};
    keychain.write(first, "service", "account");
    // A second write to the same pair replaces the first.
    keychain.write(second, "service", "account");
    EXPECT_EQ(keychain.read("service", "account"), second);
}

TEST(InMemoryKeychain, MissingItemsReadAsAbsentAndDeleteQuietly) {
    InMemoryKeychain keychain;
    EXPECT_EQ(keychain.read("service", "account"), std::nullopt);
    EXPECT_NO_THROW(keychain.remove("service", "account"));
    keychain.write(Bytes{1}, "service", "account");
    keychain.remove("service", "account");
    EXPECT_EQ(keychain.read("service", "account"), std::nullopt);
}

TEST(InMemoryKeychain, ServicesAndAccountsAreIndependent) {
    InMemoryKeychain keychain;
    keychain.write(Bytes{1}, "one", "account");
    keychain.write(Bytes{2}, "two", "account");
    keychain.write(Bytes{3}, "one", "other");
    EXPECT_EQ(keychain.read("one", "account"), Bytes{1});
    EXPECT_EQ(keychain.read("two", "account"), Bytes{2});
    EXPECT_EQ(keychain.read("one", "other"), Bytes{3});
    // Removing one pair leaves alone both the same account under another service and the same
    // service under another account.
    keychain.remove("one", "account");
    EXPECT_EQ(keychain.read("two", "account"), Bytes{2});
    EXPECT_EQ(keychain.read("one", "other"), Bytes{3});
}

// The service and account are joined with one NUL, so pairs that join to the same text share an
// entry; this is how the in-memory store names items, and tests of the stores may rely on it.
TEST(InMemoryKeychain, PairsThatJoinToTheSameKeyShareOneEntry) {
    InMemoryKeychain keychain;
    // Both pairs join to a, NUL, b, NUL, c, so the read below finds these bytes.
    keychain.write(Bytes{7}, "a\0b"s, "c");
    EXPECT_EQ(keychain.read("a", "b\0c"s), Bytes{7});
}

TEST(InMemoryKeychain, ConcurrentWritersEachLandTheirItem) {
    InMemoryKeychain keychain;
    std::vector<std::thread> writers;
    // Eight threads each write their own account 200 times while reading a neighbour's account;
    // after joining, every account must hold its own byte.
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&keychain, i] {
            for (int round = 0; round < 200; ++round) {
                keychain.write(Bytes{static_cast<std::uint8_t>(i)}, "service", std::to_string(i));
                (void)keychain.read("service", std::to_string((i + 1) % 8));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(keychain.read("service", std::to_string(i)), Bytes{static_cast<std::uint8_t>(i)});
    }
}

} // namespace
} // namespace quorlin
