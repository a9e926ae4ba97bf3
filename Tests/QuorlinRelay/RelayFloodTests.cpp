// What a hostile client on one address can do to a real relay on 127.0.0.1, and what it cannot:
// hold handshake slots, ignore a close, outrun the rates, ask STUN for more than it sends, and
// fill the log.

#include "QuorlinRelay/Protocol/StunMessage.hpp"
#include "RelayTestClient.hpp"
#include "RunningRelay.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorlin::relay::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A TCP connection to the relay from `source` that sends nothing.
std::unique_ptr<tcp::socket> silentConnection(asio::io_context& io, std::uint16_t port, const char* source) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->open(tcp::v4());
    socket->bind({asio::ip::make_address(source), 0});
    socket->connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

// Reads until the relay ends the connection; how long that took.
std::chrono::steady_clock::duration timeUntilClosed(tcp::socket& socket) {
    const auto start = std::chrono::steady_clock::now();
    std::array<char, 4096> buffer{};
    boost::system::error_code ec;
    // Any error ends the loop, whether an orderly end of stream or a reset, and whatever was read
    // is discarded. There is no timeout, so this waits for as long as the relay keeps the
    // connection open.
    while (!ec)
        socket.read_some(asio::buffer(buffer), ec);
    return std::chrono::steady_clock::now() - start;
}

TEST(RelayFloodTest, HandshakesAreCappedPerAddressAndAnotherAddressIsStillWelcomed) {
    RelaySettings settings;
    settings.maxUnwelcomedPerAddress = 3;
    RunningRelay relay(settings);
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(silentConnection(io, relay.port(), "127.0.0.1"));
    // Waits until the relay has counted all three silent connections as not yet welcomed before
    // the fourth is tried.
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().unwelcomed.load() == 3; }));

    // A fourth from the same address is closed at once, long before any handshake time.
    auto refused = silentConnection(io, relay.port(), "127.0.0.1");
    EXPECT_LT(timeUntilClosed(*refused), 5s);
    // Exactly one refusal is counted, because the three held connections are not refused.
    EXPECT_EQ(relay.statistics().refusedConnections.load(), 1u);

    for (int i = 0; i < 3; ++i) {
        RelayTestClient endpoint(relay.port(), RelayTestClient::Options::from("127.0.0.2"));
        EXPECT_EQ(endpoint.authenticate(endpointKey(1)).maxDatagramSize, settings.maxDatagram);
    }
    // Welcomed connections free their handshake slot: an endpoint from the first address too.
    held.pop_back();
    // Dropping one held socket frees its slot on 127.0.0.1.
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().unwelcomed.load() == 2; }));
    RelayTestClient endpoint(relay.port());
    endpoint.authenticate(endpointKey(2));
    EXPECT_EQ(relay.statistics().unwelcomed.load(), 2u);
}

TEST(RelayFloodTest, TheRelayWideHandshakeCapLeavesTheRestForProvenEndpoints) {
    RelaySettings settings;
    settings.maxConnections = 4;
    settings.maxUnwelcomed = 2;
    RunningRelay relay(settings);
    RelayTestClient first(relay.port());
    first.authenticate(endpointKey(1));
    asio::io_context io;
    auto a = silentConnection(io, relay.port(), "127.0.0.3");
    auto b = silentConnection(io, relay.port(), "127.0.0.4");
    // With one proven endpoint and two silent ones, three of the four connection slots are in use.
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().unwelcomed.load() == 2; }));
    auto c = silentConnection(io, relay.port(), "127.0.0.5");
    EXPECT_LT(timeUntilClosed(*c), 5s);
    // The third silent connection is turned away by maxUnwelcomed rather than maxConnections.
    // Total connections stay at 3, leaving one slot under the cap for an endpoint that proves
    // itself.
    EXPECT_EQ(relay.statistics().connections.load(), 3u);
}

TEST(RelayFloodTest, TlsAndTheUpgradeGetAShorterTimeThanTheProof) {
    RelaySettings settings;
    settings.connectTimeout = 1s;
    settings.handshakeTimeout = 30s;
    RunningRelay relay(settings);
    asio::io_context io;
    auto silent = silentConnection(io, relay.port(), "127.0.0.1");
    // Fifteen seconds lies between the 1-second connect timeout and the 30-second handshake
    // timeout, so the close must come from the former, yet the relay still counts it as a
    // handshake timeout.
    EXPECT_LT(timeUntilClosed(*silent), 15s);
    EXPECT_EQ(relay.statistics().handshakeTimeouts.load(), 1u);
}

TEST(RelayFloodTest, AClientThatIgnoresTheCloseLosesItsConnectionSoon) {
    RelaySettings settings;
    settings.handshakeTimeout = 60s;
    RunningRelay relay(settings);
    asio::io_context io;
    auto socket = silentConnection(io, relay.port(), "127.0.0.1");
    const std::string request =
        "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: quorlin-relay-1\r\n\r\n";
    // A WebSocket upgrade request, so the connection gets through the upgrade and reaches the
    // framed protocol before anything goes wrong.
    asio::write(*socket, asio::buffer(request));
    asio::streambuf response;
    asio::read_until(*socket, response, "\r\n\r\n");
    // A masked text frame "x": a protocol error, answered with a close the client never answers.
    const std::array<std::uint8_t, 7> text{0x81, 0x81, 1, 2, 3, 4, 'x' ^ 1};
    asio::write(*socket, asio::buffer(text));
    // With a 60-second handshake timeout, a close within 10 seconds shows the relay ends the
    // connection on its own once its close goes unanswered.
    EXPECT_LT(timeUntilClosed(*socket), 10s);
}

TEST(RelayFloodTest, ASenderPastItsRateIsNotReadUntilItsBudgetRefills) {
    RelaySettings settings;
    settings.rateBytesPerSecond = 1; // next to nothing flows back in during the test
    settings.burstBytes = 2000;
    RunningRelay relay(settings);
    RelayTestClient receiver(relay.port());
    RelayTestClient sender(relay.port());
    receiver.authenticate(endpointKey(1));
    sender.authenticate(endpointKey(2));

    // Each costs 500 + 64 bytes: three fit into 2,000, the fourth goes into debt; the rest stay
    // unread (not read and dropped) while the debt lasts.
    for (std::uint32_t i = 0; i < 10; ++i)
        sender.send(endpointIdOf(1), Bytes(500, static_cast<std::uint8_t>(i)));
    // Three messages cost 1,692 bytes of the 2,000-byte burst. The fourth is still forwarded and
    // drives the budget below zero, after which the connection is held once instead of being read
    // further.
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().heldForBudget.load() == 1; }));
    Bytes storage;
    for (std::uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(receiver.receive(storage).payload[0], i);
    // droppedRate at 0 shows that the held messages are not counted as dropped.
    EXPECT_EQ(relay.statistics().forwarded.load(), 4u);
    EXPECT_EQ(relay.statistics().droppedRate.load(), 0u);
}

TEST(RelayFloodTest, ConnectionsFromOneAddressShareItsRate) {
    RelaySettings settings;
    settings.addressRateBytesPerSecond = 1;
    settings.burstBytes = 2000;
    RunningRelay relay(settings);
    RelayTestClient receiver(relay.port(), RelayTestClient::Options::from("127.0.0.9"));
    RelayTestClient first(relay.port());
    RelayTestClient second(relay.port());
    RelayTestClient elsewhere(relay.port(), RelayTestClient::Options::from("127.0.0.2"));
    receiver.authenticate(endpointKey(1));
    first.authenticate(endpointKey(2));
    second.authenticate(endpointKey(3));
    elsewhere.authenticate(endpointKey(4));

    for (int i = 0; i < 4; ++i)
        first.send(endpointIdOf(1), Bytes(500, 2));
    Bytes storage;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(receiver.receive(storage).payload[0], 2);
    // 127.0.0.1 is in debt: its second connection is held too, another address is not.
    second.send(endpointIdOf(1), Bytes(500, 3));
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().heldForBudget.load() == 1; }));
    elsewhere.send(endpointIdOf(1), Bytes(500, 4));
    EXPECT_EQ(receiver.receive(storage).payload[0], 4);
    EXPECT_EQ(relay.statistics().forwarded.load(), 5u);
}

TEST(RelayFloodTest, AllSendersToOneReceiverShareItsRate) {
    RelaySettings settings;
    settings.receiverRateBytesPerSecond = 1;
    settings.burstBytes = 2000;
    RunningRelay relay(settings);
    RelayTestClient receiver(relay.port());
    RelayTestClient first(relay.port(), RelayTestClient::Options::from("127.0.0.2"));
    RelayTestClient second(relay.port(), RelayTestClient::Options::from("127.0.0.3"));
    receiver.authenticate(endpointKey(1));
    first.authenticate(endpointKey(2));
    second.authenticate(endpointKey(3));

    // 564 each: three fit into the receiver's 2,000, whoever sends them.
    first.send(endpointIdOf(1), Bytes(500, 2));
    second.send(endpointIdOf(1), Bytes(500, 3));
    first.send(endpointIdOf(1), Bytes(500, 2));
    second.send(endpointIdOf(1), Bytes(500, 3));
    // Waits for all four messages to be either forwarded or dropped before counting.
    ASSERT_TRUE(RunningRelay::eventually(
        [&] { return relay.statistics().forwarded.load() + relay.statistics().droppedRate.load() == 4; }));
    EXPECT_EQ(relay.statistics().forwarded.load(), 3u);
    // Unlike the sender's own rate, the receiver's rate drops the message that no longer fits:
    // 1,692 bytes leave 308, too few for a fourth message of 564.
    EXPECT_EQ(relay.statistics().droppedRate.load(), 1u);
}

TEST(RelayFloodTest, StunAnswersOnlyRequestsAtLeastAsLargeAsTheAnswer) {
    RunningRelay relay;
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint stun(asio::ip::make_address("127.0.0.1"), relay.stunPort());
    const StunMessage::TransactionId small{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const StunMessage::TransactionId padded{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    auto bare = StunMessage::encodeBindingRequest(small);
    bare.resize(StunMessage::headerSize); // 20 bytes: a 32-byte answer would amplify
    // Clears byte 3, the low byte of the STUN header's message length, so the cut-down request
    // claims no attributes after its header.
    bare[3] = 0;
    socket.send_to(asio::buffer(bare), stun);
    socket.send_to(asio::buffer(StunMessage::encodeBindingRequest(padded)), stun);

    std::array<std::uint8_t, 512> buffer{};
    asio::ip::udp::endpoint from;
    // Blocks until the first datagram arrives. It must be the answer to the padded request, since
    // the bare one gets none.
    const auto size = socket.receive_from(asio::buffer(buffer), from);
    const auto response = StunMessage::decodeBindingResponse(std::span(buffer.data(), size));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->transactionId, padded);
    EXPECT_TRUE(RunningRelay::eventually([&] { return relay.statistics().stunAnswers.load() == 1; }));
    EXPECT_EQ(relay.statistics().stunRefusedSmall.load(), 1u);
}

TEST(RelayFloodTest, RefusalsFillTheLogWithAFewLinesOnly) {
    RelaySettings settings;
    settings.maxUnwelcomedPerAddress = 1;
    RunningRelay relay(settings);
    asio::io_context io;
    auto held = silentConnection(io, relay.port(), "127.0.0.1");
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().unwelcomed.load() == 1; }));
    constexpr int refusals = 200;
    for (int i = 0; i < refusals; ++i) {
        auto refused = silentConnection(io, relay.port(), "127.0.0.1");
        // Each refusal is waited out before the next connection opens, so all 200 are refused one
        // after another.
        timeUntilClosed(*refused);
    }
    ASSERT_TRUE(
        RunningRelay::eventually([&] { return relay.statistics().refusedConnections.load() == refusals; }));
    const auto log = relay.log();
    // Counts the log lines that name a refusal: at least one must appear, but far fewer than the
    // 200 refusals.
    const auto lines = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("refused") != std::string::npos;
    });
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 40); // a burst of 20, then one a second
}

} // namespace
} // namespace quorlin::relay::testing
