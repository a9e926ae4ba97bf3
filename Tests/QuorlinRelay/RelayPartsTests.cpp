// The relay's own logic without sockets: the rate limiter, the send queue, the id registry, the
// upgrade request rules and the command line.

#include "QuorlinRelay/RelayCommandLine.hpp"
#include "QuorlinRelay/RelayPeer.hpp"
#include "QuorlinRelay/RelayRegistry.hpp"
#include "QuorlinRelay/SendQueue.hpp"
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

TEST(TokenBucketTest, StartsFullRefillsAtTheRateAndNeverAboveTheBurst) {
    const auto start = TokenBucket::Clock::time_point{} + 1h;
    TokenBucket bucket(1000, 3000, start);
    EXPECT_TRUE(bucket.take(2000, start));
    EXPECT_FALSE(bucket.take(1001, start)); // 1000 left
    EXPECT_TRUE(bucket.take(1000, start));
    EXPECT_FALSE(bucket.take(1, start));
    EXPECT_TRUE(bucket.take(500, start + 500ms));
    EXPECT_FALSE(bucket.take(1, start + 500ms));
    // An hour of quiet still gives no more than the burst.
    EXPECT_FALSE(bucket.take(3001, start + 2h));
    EXPECT_TRUE(bucket.take(3000, start + 2h));
    // Time that runs backwards gives nothing.
    EXPECT_FALSE(bucket.take(1, start));
}

TEST(SendQueueTest, HoldsAtMostItsLimitAndKeepsTheRelaysByteCount) {
    std::atomic<std::uint64_t> queued{0};
    {
        SendQueue queue(2, queued);
        EXPECT_TRUE(queue.push(SendQueue::Frame(10)));
        EXPECT_TRUE(queue.push(SendQueue::Frame(20)));
        SendQueue::Frame third(30);
        EXPECT_FALSE(queue.push(std::move(third)));
        EXPECT_EQ(third.size(), 30u);
        EXPECT_EQ(queued.load(), 30u);
        queue.pop();
        EXPECT_EQ(queue.front().size(), 20u);
        EXPECT_TRUE(queue.push(SendQueue::Frame(40)));
        queue.clear(true); // a write is reading the front
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_EQ(queued.load(), 20u);
        EXPECT_TRUE(queue.push(SendQueue::Frame(5)));
    }
    EXPECT_EQ(queued.load(), 0u);
}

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
        EXPECT_EQ(UpgradeRequest::judge(c.target, c.upgrade, c.protocols), c.verdict) << c.target << " " << c.protocols;
}

struct NullPeer final : RelayPeer {
    void deliver(std::vector<std::uint8_t>&&) override {}
    void replace() override {}
    void shutdown() override {}
};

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

RelaySettings parse(std::vector<std::string_view> arguments, std::map<std::string, std::string> environment = {}) {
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
    EXPECT_EQ(settings.sendQueue, 128u);
    EXPECT_EQ(settings.maxDatagram, 1'500u);
    EXPECT_EQ(settings.rateBytesPerSecond, 1'048'576u);
    EXPECT_EQ(settings.burstBytes, 262'144u);
    EXPECT_EQ(settings.handshakeTimeout, 10s);
    EXPECT_EQ(settings.idleTimeout, 60s);
}

TEST(RelayCommandLineTest, OptionsAreRead) {
    const auto settings = parse({"--listen", "[::1]:8443", "--stun", "127.0.0.1:0", "--max-connections", "5",
        "--send-queue", "7", "--max-datagram", "1400", "--rate", "9000", "--burst", "4000", "--handshake-timeout", "3",
        "--idle-timeout", "30", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
    EXPECT_EQ(settings.listen.address().to_string(), "::1");
    EXPECT_EQ(settings.listen.port(), 8443);
    EXPECT_EQ(settings.stun->port(), 0);
    EXPECT_EQ(settings.maxConnections, 5u);
    EXPECT_EQ(settings.sendQueue, 7u);
    EXPECT_EQ(settings.maxDatagram, 1400u);
    EXPECT_EQ(settings.rateBytesPerSecond, 9000u);
    EXPECT_EQ(settings.burstBytes, 4000u);
    EXPECT_EQ(settings.handshakeTimeout, 3s);
    EXPECT_EQ(settings.idleTimeout, 30s);
    EXPECT_EQ(settings.tlsKeyFile, "k.pem");
    EXPECT_FALSE(parse({"--stun", "off"}).stun.has_value());
}

TEST(RelayCommandLineTest, TheTokenComesFromAFileOrTheEnvironmentOnly) {
    const std::string path = ::testing::TempDir() + "relay-token-test";
    std::ofstream(path) << "file-token\n";
    EXPECT_EQ(parse({"--token-file", path}).token, "file-token");
    EXPECT_EQ(parse({"--token-file", path}, {{"QUORLIN_RELAY_TOKEN", "env-token"}}).token, "file-token");
    EXPECT_EQ(parse({}, {{"QUORLIN_RELAY_TOKEN", "env-token"}}).token, "env-token");
    std::ofstream(path) << "\n";
    EXPECT_THROW(parse({"--token-file", path}), RelayCommandLineError);
    std::remove(path.c_str());

    try {
        parse({"--token", "secret-on-the-command-line"});
        ADD_FAILURE() << "a token on the command line was taken";
    } catch (const RelayCommandLineError& error) {
        EXPECT_EQ(std::string(error.what()).find("secret-on-the-command-line"), std::string::npos);
    }
}

TEST(RelayCommandLineTest, BadCommandLinesAreRefused) {
    const std::vector<std::vector<std::string_view>> cases{
        {"--listen", "localhost:443"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--max-connections", "0"},
        {"--max-connections", "ten"},
        {"--send-queue", "-1"},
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
    EXPECT_THROW(parse({}, {{"QUORLIN_RELAY_TOKEN", ""}}), RelayCommandLineError);
}

} // namespace
} // namespace quorlin::relay
