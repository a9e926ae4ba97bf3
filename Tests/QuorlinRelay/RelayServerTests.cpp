// A real relay on 127.0.0.1 with WebSocket clients: forwarding, the proof of endpoint ids, the
// takeover rule and the upgrade rules.

#include "QuorlinRelay/Protocol/RelayProof.hpp"
#include "RelayTestClient.hpp"
#include "RunningRelay.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorlin::relay::testing {
namespace {

// Converts text to payload bytes and back, so payloads can be compared as strings.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string textOf(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(RelayServerTest, ForwardsDatagramsBetweenProvenEndpointsAndLogsNoSecret) {
    // Only the token is set, so the welcome reports the default maximum datagram size of 1500
    // bytes.
    RelaySettings settings;
    settings.token = "relay-access-token-7f3a";
    RunningRelay relay(settings);
    RelayTestClient alice(relay.port());
    RelayTestClient bob(relay.port());
    EXPECT_EQ(alice.authenticate(endpointKey(1), "relay-access-token-7f3a").maxDatagramSize, 1500u);
    bob.authenticate(endpointKey(2), "relay-access-token-7f3a");

    // The relay must deliver each datagram with the sender's proven id as its source and the
    // payload unchanged.
    alice.send(endpointIdOf(2), bytesOf("quic packet for bob"));
    Bytes storage;
    const auto atBob = bob.receive(storage);
    EXPECT_EQ(atBob.source, endpointIdOf(1));
    EXPECT_EQ(textOf(atBob.payload), "quic packet for bob");

    bob.send(endpointIdOf(1), bytesOf("and one for alice"));
    const auto atAlice = alice.receive(storage);
    EXPECT_EQ(atAlice.source, endpointIdOf(2));
    EXPECT_EQ(textOf(atAlice.payload), "and one for alice");
    EXPECT_EQ(relay.statistics().endpoints.load(), 2u);

    // Stopping must close connections with 1000. The log is read afterwards, must hold at least
    // one line, and no line may contain the token or any payload text.
    relay.stop();
    EXPECT_EQ(alice.closeCode(), 1000);
    ASSERT_FALSE(relay.log().empty());
    for (const auto& line : relay.log()) {
        EXPECT_EQ(line.find("relay-access-token-7f3a"), std::string::npos) << line;
        EXPECT_EQ(line.find("quic packet"), std::string::npos) << line;
        EXPECT_EQ(line.find("for alice"), std::string::npos) << line;
    }
}

TEST(RelayServerTest, DatagramsToNobodyOrToOneselfAreDropped) {
    RunningRelay relay;
    RelayTestClient alice(relay.port());
    RelayTestClient bob(relay.port());
    alice.authenticate(endpointKey(1));
    bob.authenticate(endpointKey(2));
    // Datagrams to an unknown id and to the sender's own id are both counted as having no
    // receiver. The first message bob receives must be his own datagram.
    alice.send(endpointIdOf(9), bytesOf("nobody"));
    alice.send(endpointIdOf(1), bytesOf("myself"));
    alice.send(endpointIdOf(2), bytesOf("bob"));
    Bytes storage;
    EXPECT_EQ(textOf(bob.receive(storage).payload), "bob");
    EXPECT_EQ(relay.statistics().droppedNoReceiver.load(), 2u);
}

// relayToken nullopt means the relay needs no token. frame builds the first message from this
// connection's nonce and an earlier one.
struct ProofCase {
    const char* what;
    std::optional<std::string> relayToken;
    // The first frame the endpoint sends, given this connection's nonce and an old one.
    std::function<Bytes(const RelayNonce& nonce, const RelayNonce& oldNonce)> frame;
    std::optional<std::uint16_t> closeCode; // absent: admitted
};

TEST(RelayServerTest, ProofsAndTokensAreChecked) {
    const auto key = endpointKey(1);
    const ProofCase cases[] = {
        {"a good proof", std::nullopt, [&](auto& n, auto&) { return RelayTestClient::proof(key, n); }, std::nullopt},
        {"a wrong signature", std::nullopt,
            [&](auto& n, auto&) {
                auto frame = RelayTestClient::proof(key, n);
                // Flips one bit at offset 40, which this case names a wrong signature.
                frame[40] ^= 0x01;
                return frame;
            },
            4001},
        {"another endpoint's id", std::nullopt,
            [&](auto& n, auto&) {
                auto frame = RelayTestClient::proof(key, n);
                const auto other = endpointIdOf(2);
                // The other id is written from byte 1, in place of the signer's id, so the
                // signature no longer matches the id the frame claims.
                std::copy(other.begin(), other.end(), frame.begin() + 1);
                return frame;
            },
            4001},
        {"a proof of an earlier challenge", std::nullopt,
            [&](auto&, auto& old) { return RelayTestClient::proof(key, old); }, 4001},
        {"the right token", "token-1", [&](auto& n, auto&) { return RelayTestClient::proof(key, n, "token-1"); },
            std::nullopt},
        {"a wrong token", "token-1", [&](auto& n, auto&) { return RelayTestClient::proof(key, n, "token-2"); }, 4003},
        {"a token that is a prefix", "token-1", [&](auto& n, auto&) { return RelayTestClient::proof(key, n, "token-"); },
            4003},
        {"a missing token", "token-1", [&](auto& n, auto&) { return RelayTestClient::proof(key, n); }, 4003},
        {"a token the relay does not need", std::nullopt,
            [&](auto& n, auto&) { return RelayTestClient::proof(key, n, "anything"); }, std::nullopt},
        {"a bad signature with the right token", "token-1",
            [&](auto& n, auto&) {
                auto frame = RelayTestClient::proof(key, n, "token-1");
                frame[90] ^= 0x80;
                return frame;
            },
            4001},
        {"a datagram instead of a proof", std::nullopt,
            [&](auto&, auto&) { return RelayFrame::encodeSendDatagram(endpointIdOf(2), bytesOf("x")); }, 4002},
        {"a cut-off proof", std::nullopt,
            [&](auto& n, auto&) {
                auto frame = RelayTestClient::proof(key, n);
                // Cutting off the last two bytes leaves a malformed frame, which must close with
                // 4002, the same code as a datagram sent before any proof.
                frame.pop_back();
                frame.pop_back();
                return frame;
            },
            4002},
    };
    for (const auto& c : cases) {
        // A new relay for each case starts the endpoint count at 0 and carries no state from one
        // case to the next.
        RelaySettings settings;
        settings.token = c.relayToken;
        RunningRelay relay(settings);
        RelayNonce oldNonce;
        {
            // This client takes a challenge and disconnects when its block ends. Its nonce becomes
            // the old one that the replay case signs, and it must differ from the next
            // connection's.
            RelayTestClient earlier(relay.port());
            oldNonce = earlier.readChallenge().nonce;
        }
        RelayTestClient client(relay.port());
        const auto nonce = client.readChallenge().nonce;
        EXPECT_NE(nonce, oldNonce);
        client.sendBinary(c.frame(nonce, oldNonce));
        // A refusal must close with the expected code and register no endpoint. An admission must
        // be answered with a welcome frame.
        if (c.closeCode) {
            EXPECT_EQ(client.closeCode(), c.closeCode) << c.what;
            EXPECT_EQ(relay.statistics().endpoints.load(), 0u) << c.what;
        } else {
            const Bytes frame = client.readBinary();
            EXPECT_TRUE(std::holds_alternative<WelcomeFrame>(RelayFrame::decode(frame))) << c.what;
        }
    }
}

TEST(RelayServerTest, ATextMessageIsAProtocolError) {
    RunningRelay relay;
    RelayTestClient client(relay.port());
    client.readChallenge();
    // A text message sent where the proof should be closes the connection with the same code as a
    // malformed frame.
    client.sendText("hello");
    EXPECT_EQ(client.closeCode(), 4002);
}

TEST(RelayServerTest, OnlyAProvenConnectionTakesAnIdOver) {
    RunningRelay relay;
    RelayTestClient holder(relay.port());
    RelayTestClient sender(relay.port());
    holder.authenticate(endpointKey(1));
    sender.authenticate(endpointKey(2));

    // Someone without the key: a forged signature, then the holder's own proof replayed.
    {
        RelayTestClient forger(relay.port());
        // The proof is signed with key 3 over the forger's own nonce, then claims the holder's id,
        // so the signature cannot match.
        auto frame = RelayTestClient::proof(endpointKey(3), forger.readChallenge().nonce);
        const auto victim = endpointIdOf(1);
        std::copy(victim.begin(), victim.end(), frame.begin() + 1);
        forger.sendBinary(frame);
        EXPECT_EQ(forger.closeCode(), 4001);
    }
    {
        RelayTestClient observer(relay.port());
        const auto observedNonce = observer.readChallenge().nonce;
        // A genuine proof with key 1, but for the observer's nonce. The replayer receives a
        // different nonce, so the relay must refuse it.
        const Bytes recorded = RelayTestClient::proof(endpointKey(1), observedNonce);
        RelayTestClient replayer(relay.port());
        replayer.readChallenge();
        replayer.sendBinary(recorded);
        EXPECT_EQ(replayer.closeCode(), 4001);
    }
    // The holder still receives datagrams for its id, and no replacement was counted, so neither
    // refused attempt disturbed it.
    sender.send(endpointIdOf(1), bytesOf("still yours"));
    Bytes storage;
    EXPECT_EQ(textOf(holder.receive(storage).payload), "still yours");
    EXPECT_EQ(relay.statistics().replaced.load(), 0u);

    // The key's holder on a new connection wins; the old connection is told why.
    RelayTestClient successor(relay.port());
    // A second proven connection with the same key takes the id over. The old connection is closed
    // with 4009, datagrams go to the new one, and the endpoint count stays at 2.
    successor.authenticate(endpointKey(1));
    EXPECT_EQ(holder.closeCode(), 4009);
    sender.send(endpointIdOf(1), bytesOf("to the new one"));
    EXPECT_EQ(textOf(successor.receive(storage).payload), "to the new one");
    EXPECT_EQ(relay.statistics().endpoints.load(), 2u);
}

TEST(RelayServerTest, UpgradesOnlyAtTheRelayPathWithTheSubprotocol) {
    RunningRelay relay;
    const struct {
        const char* what;
        RelayTestClient::Options options;
    } cases[] = {
        {"another path", RelayTestClient::Options::atPath("/other")},
        {"the root", RelayTestClient::Options::atPath("/")},
        {"no subprotocol", RelayTestClient::Options::offering("")},
        {"another subprotocol", RelayTestClient::Options::offering("chat")},
    };
    for (const auto& c : cases) {
        try {
            // Each of these must be declined during the handshake, so the constructor throws
            // upgrade_declined; reaching the next statement means the upgrade happened.
            RelayTestClient client(relay.port(), c.options);
            ADD_FAILURE() << c.what << ": upgraded";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), boost::beast::websocket::error::upgrade_declined) << c.what;
        }
    }
    // A query string after /relay still upgrades, and the first frame must be a challenge of
    // version 1.
    RelayTestClient withQuery(relay.port(), RelayTestClient::Options::atPath("/relay?x=1"));
    EXPECT_EQ(withQuery.readChallenge().version, 1);
}

} // namespace
} // namespace quorlin::relay::testing
