// The relay's own logic without sockets: the rate limiter, the send queue, the id registry, the
// upgrade request rules and the command line.

#include "QuorlinRelay/RelayCommandLine.hpp"
#include "QuorlinRelay/RelayPeer.hpp"
#include "QuorlinRelay/RelayRegistry.hpp"
#include "QuorlinRelay/SendQueue.hpp"
#include "QuorlinRelay/SourceAddresses.hpp"
#include "QuorlinRelay/TokenBucket.hpp"
#include "QuorlinRelay/UpgradeRequest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>

namespace quorlin::relay {
namespace {

using namespace std::chrono_literals;

// The rate is 1000 a second and the burst 3000, and the bucket starts holding 3000.
TEST(TokenBucketTest, StartsFullRefillsAtTheRateAndNeverAboveTheBurst) {
    const auto start = TokenBucket::Clock::time_point{} + 1h;
    TokenBucket bucket(1000, 3000, start);
    EXPECT_TRUE(bucket.take(2000, start));
    // A refused take removes nothing, because the next take of exactly 1000 still succeeds.
    EXPECT_FALSE(bucket.take(1001, start)); // 1000 left
    EXPECT_TRUE(bucket.take(1000, start));
    EXPECT_FALSE(bucket.take(1, start));
    // 500 ms at 1000 a second refills exactly 500.
    EXPECT_TRUE(bucket.take(500, start + 500ms));
    EXPECT_FALSE(bucket.take(1, start + 500ms));
    // An hour of quiet still gives no more than the burst.
    EXPECT_FALSE(bucket.take(3001, start + 2h));
    EXPECT_TRUE(bucket.take(3000, start + 2h));
    // Time that runs backwards gives nothing.
    EXPECT_FALSE(bucket.take(1, start));
}

TEST(SendQueueTest, HoldsAtMostItsLimitInBytesAndKeepsTheRelaysByteCount) {
    std::atomic<std::uint64_t> queued{0};
    {
        // The queue's own limit is 60 bytes and the relay's budget is 1000, and both are counted
        // in the shared queued.
        SendQueue queue(60, 1000, queued);
        EXPECT_TRUE(queue.push(SendQueue::Frame(10)));
        EXPECT_TRUE(queue.push(SendQueue::Frame(20)));
        SendQueue::Frame third(31);
        // A refused push leaves the frame with the caller, still 31 bytes long.
        EXPECT_FALSE(queue.push(std::move(third)));
        EXPECT_EQ(third.size(), 31u);
        // 10 + 20 + 30 = 60 fills the limit exactly and is accepted.
        EXPECT_TRUE(queue.push(SendQueue::Frame(30)));
        EXPECT_EQ(queue.bytes(), 60u);
        // A full queue refuses even a single byte and does not change the shared count.
        EXPECT_FALSE(queue.push(SendQueue::Frame(1)));
        EXPECT_EQ(queued.load(), 60u);
        queue.pop();
        EXPECT_EQ(queue.front().size(), 20u);
        EXPECT_TRUE(queue.push(SendQueue::Frame(10)));
        // The queue holds 20, 30 and 10. clear(true) keeps only the front frame, which leaves one
        // frame and 20 bytes in the shared count.
        queue.clear(true); // a write is reading the front
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_EQ(queued.load(), 20u);
        EXPECT_TRUE(queue.push(SendQueue::Frame(5)));
    }
    // Destroying the queue returns its remaining bytes to the shared count.
    EXPECT_EQ(queued.load(), 0u);
}

// Each queue allows 100, but the shared budget of 150 limits the second queue to 50 while the
// first holds 100.
TEST(SendQueueTest, AllQueuesTogetherStayWithinTheRelaysBudget) {
    std::atomic<std::uint64_t> queued{0};
    SendQueue first(100, 150, queued);
    SendQueue second(100, 150, queued);
    EXPECT_TRUE(first.push(SendQueue::Frame(100)));
    EXPECT_FALSE(second.push(SendQueue::Frame(51)));
    EXPECT_TRUE(second.push(SendQueue::Frame(50)));
    first.pop();
    // Popping from the first queue frees 100 of the budget, so the second queue can reach its own
    // limit of 100.
    EXPECT_TRUE(second.push(SendQueue::Frame(50)));
    EXPECT_EQ(queued.load(), 100u);
}

// Unlike take, charge always debits, even below zero. debtClearsIn gives the debt divided by the
// rate, and zero when there is no debt.
TEST(TokenBucketTest, AChargeMayGoIntoDebtAndSaysWhenItIsPaidBack) {
    const auto start = TokenBucket::Clock::time_point{} + 1h;
    TokenBucket bucket(1000, 3000, start);
    bucket.charge(2000, start);
    EXPECT_EQ(bucket.debtClearsIn(start), TokenBucket::Clock::duration::zero());
    bucket.charge(1500, start); // 500 in debt: half a second at 1,000 a second
    EXPECT_EQ(bucket.debtClearsIn(start), 500ms);
    EXPECT_EQ(bucket.debtClearsIn(start + 200ms), 300ms);
    // 499 ms refills 499 of the 500 owed, so one byte is still refused.
    EXPECT_FALSE(bucket.take(1, start + 499ms));
    EXPECT_EQ(bucket.debtClearsIn(start + 500ms), TokenBucket::Clock::duration::zero());
}

// The limits are 7 connections in all, 5 unwelcomed, and 2 unwelcomed per address.
TEST(SourceAddressesTest, UnwelcomedConnectionsAreCappedOverallAndPerAddress) {
    RelaySettings settings;
    settings.maxConnections = 7;
    settings.maxUnwelcomed = 5;
    settings.maxUnwelcomedPerAddress = 2;
    SourceAddresses addresses(settings);
    const auto now = TokenBucket::Clock::now();
    const auto at = [](const char* text) { return boost::asio::ip::make_address(text); };
    SourceAddresses::Refusal why{};

    auto* a1 = addresses.admit(at("10.0.0.1"), now, why);
    // admit returns the same entry for the IPv4 address and its IPv4-mapped IPv6 form, so both
    // count against one address.
    auto* a2 = addresses.admit(at("::ffff:10.0.0.1"), now, why); // the same address over IPv6
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(addresses.admit(at("10.0.0.1"), now, why), nullptr);
    EXPECT_EQ(why, SourceAddresses::Refusal::unwelcomedFromAddress);
    // An IPv6 address counts by its /64.
    auto* b1 = addresses.admit(at("2001:db8:1:2::1"), now, why);
    auto* b2 = addresses.admit(at("2001:db8:1:2:ffff::9"), now, why);
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(addresses.admit(at("2001:db8:1:2::77"), now, why), nullptr);
    EXPECT_EQ(why, SourceAddresses::Refusal::unwelcomedFromAddress);
    EXPECT_NE(addresses.admit(at("10.0.0.2"), now, why), nullptr);
    EXPECT_EQ(addresses.admit(at("10.0.0.3"), now, why), nullptr);
    EXPECT_EQ(why, SourceAddresses::Refusal::unwelcomedLimit);

    // Welcomed connections leave room for handshakes, up to the connection limit: the difference
    // is kept for proven endpoints.
    addresses.welcomed(*a1);
    addresses.welcomed(*b1);
    EXPECT_NE(addresses.admit(at("10.0.0.1"), now, why), nullptr);
    EXPECT_NE(addresses.admit(at("10.0.0.3"), now, why), nullptr);
    EXPECT_EQ(addresses.admit(at("10.0.0.4"), now, why), nullptr);
    EXPECT_EQ(why, SourceAddresses::Refusal::connectionLimit);
    EXPECT_EQ(addresses.connections(), 7u);
    EXPECT_EQ(addresses.addresses(), 4u);

    // The flag passed to closed tells whether the connection had been welcomed: b1 had been and b2
    // had not.
    addresses.closed(*b1, true);
    addresses.closed(*b2, false);
    // The /64 entry has no connections left and is removed; closing the unwelcomed b2 takes
    // unwelcomed from 5 to 4.
    EXPECT_EQ(addresses.addresses(), 3u);
    EXPECT_EQ(addresses.unwelcomed(), 4u);
    EXPECT_EQ(addresses.takeClosedCount(), 2u);
    // With its entry gone, the prefix is admitted again.
    EXPECT_NE(addresses.admit(at("2001:db8:1:2::1"), now, why), nullptr);
}

// A query string is ignored. The subprotocol list is split on commas and spaces are trimmed, and a
// token must match exactly. The path must be exactly "/relay", case included, and a missing
// upgrade gives badRequest, not notFound.
TEST(UpgradeRequestTest, OnlyAnUpgradeAtTheRelayPathOfferingTheSubprotocolIsTaken) {
    using Verdict = UpgradeRequest::Verdict;
    const struct {
        std::string_view target;
        bool upgrade;
        std::string_view protocols;
        Verdict verdict;
    } cases[] = {
        {"/relay", true, "quorlin-relay-1", Verdict::upgrade},
        {"/relay?v=1", true, "quorlin-relay-1", Verdict::upgrade},
        {"/relay", true, "chat, quorlin-relay-1", Verdict::upgrade},
        {"/relay", true, " quorlin-relay-1 ,chat", Verdict::upgrade},
        {"/relay", true, "quorlin-relay-10", Verdict::badRequest},
        {"/relay", true, "quorlin-relay", Verdict::badRequest},
        {"/relay", true, "", Verdict::badRequest},
        {"/relay", false, "quorlin-relay-1", Verdict::badRequest},
        {"/relay/", true, "quorlin-relay-1", Verdict::notFound},
        {"/", true, "quorlin-relay-1", Verdict::notFound},
        {"/RELAY", true, "quorlin-relay-1", Verdict::notFound},
        {"", true, "quorlin-relay-1", Verdict::notFound},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpgradeRequest::judge(c.target, c.upgrade, c.protocols), c.verdict)
            << c.target << " " << c.protocols;
}

// A peer that does nothing; the registry test compares only peer pointers.
struct NullPeer final : RelayPeer {
    void deliver(std::vector<std::uint8_t>&&) override {}
    void replace() override {}
    void shutdown() override {}
};

// claim returns the peer it displaced, or null when the id was free or already held by the same
// peer. A release by a peer that no longer holds the id leaves the newer holder in place.
TEST(RelayRegistryTest, ANewClaimReplacesAndAnOldReleaseLeavesTheSuccessor) {
    RelayRegistry registry;
    NullPeer first, second;
    EndpointKey id{};
    id[0] = 1;
    EXPECT_EQ(registry.claim(id, &first), nullptr);
    EXPECT_EQ(registry.claim(id, &first), nullptr);
    EXPECT_EQ(registry.claim(id, &second), &first);
    registry.release(id, &first);
    EXPECT_EQ(registry.find(id), &second);
    registry.release(id, &second);
    EXPECT_EQ(registry.find(id), nullptr);
    EXPECT_EQ(registry.size(), 0u);
}

// Looks up names in the given map instead of the process environment, so the results do not depend
// on the machine's variables.
RelaySettings parse(std::vector<std::string_view> arguments,
                    std::map<std::string, std::string> environment = {}) {
    return RelayCommandLine::parse(arguments, [&](const char* name) -> std::optional<std::string> {
        const auto it = environment.find(name);
        return it == environment.end() ? std::nullopt : std::optional(it->second);
    });
}

TEST(RelayCommandLineTest, DefaultsAreTheDocumentedOnes) {
    const auto settings = parse({});
    EXPECT_EQ(settings.listen.port(), 443);
    EXPECT_EQ(settings.stun->port(), 3478);
    EXPECT_FALSE(settings.token.has_value());
    EXPECT_FALSE(settings.tlsCertificateFile.has_value());
    EXPECT_EQ(settings.maxConnections, 10'000u);
    EXPECT_EQ(settings.maxUnwelcomed, 1'000u);
    EXPECT_EQ(settings.maxUnwelcomedPerAddress, 16u);
    EXPECT_EQ(settings.sendQueue, 131'072u);
    EXPECT_EQ(settings.queueBudget, 67'108'864u);
    EXPECT_EQ(settings.maxDatagram, 1'500u);
    EXPECT_EQ(settings.rateBytesPerSecond, 1'048'576u);
    EXPECT_EQ(settings.addressRateBytesPerSecond, 4'194'304u);
    EXPECT_EQ(settings.receiverRateBytesPerSecond, 2'097'152u);
    EXPECT_EQ(settings.burstBytes, 262'144u);
    EXPECT_EQ(settings.connectTimeout, 3s);
    EXPECT_EQ(settings.handshakeTimeout, 10s);
    EXPECT_EQ(settings.idleTimeout, 60s);
}

TEST(RelayCommandLineTest, OptionsAreRead) {
    const auto settings = parse({"--listen",
                                 "[::1]:8443",
                                 "--stun",
                                 "127.0.0.1:0",
                                 "--max-connections",
                                 "5",
                                 "--max-unwelcomed",
                                 "4",
                                 "--max-unwelcomed-per-address",
                                 "2",
                                 "--send-queue",
                                 "7000",
                                 "--queue-budget",
                                 "90000",
                                 "--max-datagram",
                                 "1400",
                                 "--rate",
                                 "9000",
                                 "--address-rate",
                                 "19000",
                                 "--receiver-rate",
                                 "17000",
                                 "--burst",
                                 "4000",
                                 "--connect-timeout",
                                 "2",
                                 "--handshake-timeout",
                                 "3",
                                 "--idle-timeout",
                                 "30",
                                 "--tls-cert",
                                 "c.pem",
                                 "--tls-key",
                                 "k.pem"});
    EXPECT_EQ(settings.listen.address().to_string(), "::1");
    EXPECT_EQ(settings.listen.port(), 8443);
    EXPECT_EQ(settings.stun->port(), 0);
    EXPECT_EQ(settings.maxConnections, 5u);
    EXPECT_EQ(settings.maxUnwelcomed, 4u);
    EXPECT_EQ(settings.maxUnwelcomedPerAddress, 2u);
    EXPECT_EQ(settings.sendQueue, 7000u);
    EXPECT_EQ(settings.queueBudget, 90000u);
    EXPECT_EQ(settings.maxDatagram, 1400u);
    EXPECT_EQ(settings.rateBytesPerSecond, 9000u);
    EXPECT_EQ(settings.addressRateBytesPerSecond, 19000u);
    EXPECT_EQ(settings.receiverRateBytesPerSecond, 17000u);
    EXPECT_EQ(settings.burstBytes, 4000u);
    EXPECT_EQ(settings.connectTimeout, 2s);
    EXPECT_EQ(settings.handshakeTimeout, 3s);
    EXPECT_EQ(settings.idleTimeout, 30s);
    EXPECT_EQ(settings.tlsKeyFile, "k.pem");
    // "off" disables STUN and leaves stun empty.
    EXPECT_FALSE(parse({"--stun", "off"}).stun.has_value());
    // Without --max-unwelcomed, the default of 1000 is lowered to the connection limit, here 300.
    EXPECT_EQ(parse({"--max-connections", "300"}).maxUnwelcomed, 300u);
}

TEST(RelayCommandLineTest, TheTokenComesFromAFileOrTheEnvironmentOnly) {
    const std::string path = ::testing::TempDir() + "relay-token-test";
    // The trailing newline is stripped when the token is read.
    std::ofstream(path) << "file-token\n";
    EXPECT_EQ(parse({"--token-file", path}).token, "file-token");
    // The file wins over the environment variable.
    EXPECT_EQ(parse({"--token-file", path}, {{"QUORLIN_RELAY_TOKEN", "env-token"}}).token, "file-token");
    EXPECT_EQ(parse({}, {{"QUORLIN_RELAY_TOKEN", "env-token"}}).token, "env-token");
    // A file holding only a newline gives an empty token, which is refused.
    std::ofstream(path) << "\n";
    EXPECT_THROW(parse({"--token-file", path}), RelayCommandLineError);
    std::remove(path.c_str());

    // A token given on the command line is refused, and the error text must not echo its value.
    try {
        parse({"--token", "secret-on-the-command-line"});
        ADD_FAILURE() << "a token on the command line was taken";
    } catch (const RelayCommandLineError& error) {
        EXPECT_EQ(std::string(error.what()).find("secret-on-the-command-line"), std::string::npos);
    }
}

TEST(RelayCommandLineTest, BadCommandLinesAreRefused) {
    // For example, 1532 fails because a largest frame is 1533 bytes: a 33-byte header (type byte
    // plus 32-byte key) and the default 1500-byte datagram. Other cases give a host name or an
    // address without a port, a certificate without a key, an option without its value, an unknown
    // option and a stray word.
    const std::vector<std::vector<std::string_view>> cases{
        {"--listen", "localhost:443"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--max-connections", "0"},
        {"--max-connections", "ten"},
        {"--send-queue", "-1"},
        {"--send-queue", "1532"}, // one byte short of a largest frame
        {"--queue-budget", "100000"},
        {"--max-unwelcomed", "10001"},
        {"--max-connections", "300", "--max-unwelcomed", "301"},
        {"--connect-timeout", "11"},
        {"--max-datagram", "1000"},
        {"--max-datagram", "65536"},
        {"--idle-timeout", "1"},
        {"--burst", "1000"},
        {"--tls-cert", "c.pem"},
        {"--token-file", "/nonexistent/token"},
        {"--rate"},
        {"--colour", "blue"},
        {"stray"},
    };
    for (const auto& arguments : cases)
        EXPECT_THROW(parse(arguments), RelayCommandLineError) << arguments.front();
    // An empty token from the environment is refused, just as an empty one from a file is.
    EXPECT_THROW(parse({}, {{"QUORLIN_RELAY_TOKEN", ""}}), RelayCommandLineError);
}

} // namespace
} // namespace quorlin::relay
