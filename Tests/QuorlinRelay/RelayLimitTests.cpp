// The relay's limits on a real relay on 127.0.0.1: send queue, datagram size, rate, connection
// count, handshake and idle time.

#include "RelayTestClient.hpp"
#include "RunningRelay.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorlin::relay::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The first four bytes hold number, most significant first, and the rest stay 0x77; size must be
// at least 4.
Bytes numbered(std::uint32_t number, std::size_t size) {
    Bytes payload(size, 0x77);
    for (int i = 0; i < 4; ++i)
        payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
    return payload;
}

// Reads back the number that numbered wrote into the first four bytes.
std::uint32_t numberOf(std::span<const std::uint8_t> payload) {
    return (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
           (std::uint32_t{payload[2]} << 8) | payload[3];
}

// Each frame is a header plus a largest datagram, so the queue holds exactly four full frames.
// Every rate and the burst are set to 2^40 so that no datagram is dropped for rate, which leaves a
// full queue as the only cause of loss.
TEST(RelayLimitTest, AReceiverThatStopsReadingLosesDatagramsAndTheRelayHoldsOnlyItsQueue) {
    RelaySettings settings;
    settings.maxDatagram = 32 * 1024;
    const std::size_t frameSize = RelayFrame::datagramHeaderSize + settings.maxDatagram;
    settings.sendQueue = 4 * frameSize;
    settings.rateBytesPerSecond = 1ull << 40;
    settings.addressRateBytesPerSecond = 1ull << 40;
    settings.receiverRateBytesPerSecond = 1ull << 40;
    settings.burstBytes = 1ull << 40;
    RunningRelay relay(settings);
    // A small receive window, so the relay's socket fills after a little data.
    RelayTestClient receiver(relay.port(), RelayTestClient::Options::withReceiveBuffer(4096));
    RelayTestClient sender(relay.port());
    receiver.authenticate(endpointKey(1));
    sender.authenticate(endpointKey(2));

    constexpr std::uint32_t count = 400;
    std::uint64_t mostQueued = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        sender.send(endpointIdOf(1), numbered(i, settings.maxDatagram));
        // Sampled after every send, this records the highest queued byte count seen during the
        // flood.
        mostQueued = std::max(mostQueued, relay.statistics().queuedBytes.load());
    }
    const auto& statistics = relay.statistics();
    // Each datagram ends either forwarded or dropped as queue full, so this sum reaching count
    // means the relay has handled all 400.
    ASSERT_TRUE(RunningRelay::eventually(
        [&] { return statistics.forwarded.load() + statistics.droppedQueueFull.load() == count; }));
    EXPECT_GT(statistics.droppedQueueFull.load(), 0u);
    EXPECT_LE(mostQueued, settings.sendQueue);
    EXPECT_LE(statistics.queuedBytes.load(), settings.sendQueue);

    // What was queued arrives, in order; the relay never closed the slow receiver.
    Bytes storage;
    std::int64_t last = -1;
    // Exactly the forwarded datagrams are read. Their numbers must rise, but gaps are allowed
    // where datagrams were dropped.
    for (std::uint64_t i = 0; i < statistics.forwarded.load(); ++i) {
        const auto number = numberOf(receiver.receive(storage).payload);
        EXPECT_GT(static_cast<std::int64_t>(number), last);
        last = number;
    }
    // A small datagram sent after the backlog shows the receiver's connection still works.
    sender.send(endpointIdOf(1), numbered(count, 8));
    EXPECT_EQ(numberOf(receiver.receive(storage).payload), count);
}

// The bytes the kernel holds to send on the relay's side of a connection (/proc/net/tcp's
// tx_queue), or absent when no such socket is found.
std::optional<std::uint64_t> relaySendQueue(std::uint16_t relayPort, std::uint16_t clientPort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the header line of the table.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // The fields are the slot, local and remote "address:port" in hex, the state, and "tx:rx"
        // queue sizes in hex.
        fields >> slot >> local >> remote >> state >> queues;
        const auto port = [](const std::string& address) {
            // The port is the hex text after the colon.
            return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
        };
        // The match needs the relay's port on the local side and the client's port on the remote
        // side, so it finds the relay's own socket.
        if (port(local) == relayPort && port(remote) == clientPort)
            return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return std::nullopt;
}

// maxDatagram and sendQueue keep their defaults here; 5000 datagrams of 1200 bytes make 6,000,000
// bytes of payload.
TEST(RelayLimitTest, AReceiverThatNeverReadsHoldsOnlyAFixedKernelSendBuffer) {
    RelaySettings settings;
    settings.rateBytesPerSecond = 1ull << 40;
    settings.addressRateBytesPerSecond = 1ull << 40;
    settings.receiverRateBytesPerSecond = 1ull << 40;
    settings.burstBytes = 1ull << 40;
    RunningRelay relay(settings);
    RelayTestClient receiver(relay.port());
    RelayTestClient sender(relay.port());
    receiver.authenticate(endpointKey(1));
    sender.authenticate(endpointKey(2));

    // 6 MB: left to itself the kernel grows the send buffer towards 4 MiB for such a receiver.
    constexpr std::uint32_t count = 5000;
    for (std::uint32_t i = 0; i < count; ++i)
        sender.send(endpointIdOf(1), numbered(i, 1200));
    const auto& statistics = relay.statistics();
    ASSERT_TRUE(RunningRelay::eventually(
        [&] { return statistics.forwarded.load() + statistics.droppedQueueFull.load() == count; }));
    // Read from the kernel after the relay has handled every datagram, so this is what stays
    // parked in the socket's send buffer.
    const auto queued = relaySendQueue(relay.port(), receiver.localPort());
    ASSERT_TRUE(queued.has_value());
    EXPECT_GT(*queued, 0u);
    EXPECT_LE(*queued, 192u * 1024);
}

TEST(RelayLimitTest, ADatagramAboveTheLimitClosesTheSender) {
    RelaySettings settings;
    settings.maxDatagram = 1200;
    RunningRelay relay(settings);
    RelayTestClient receiver(relay.port());
    RelayTestClient sender(relay.port());
    receiver.authenticate(endpointKey(1));
    // The welcome reports the configured limit back to the client.
    EXPECT_EQ(sender.authenticate(endpointKey(2)).maxDatagramSize, 1200u);

    // Exactly 1200 bytes is allowed and is delivered.
    sender.send(endpointIdOf(1), Bytes(1200, 1));
    Bytes storage;
    EXPECT_EQ(receiver.receive(storage).payload.size(), 1200u);
    sender.send(endpointIdOf(1), Bytes(1201, 1));
    // 1009 is the WebSocket close code for a message that is too big.
    EXPECT_EQ(sender.closeCode(), 1009);
}

TEST(RelayLimitTest, ConnectionsPastTheLimitAreClosedAtOnce) {
    RelaySettings settings;
    settings.maxConnections = 2;
    // Setting maxUnwelcomed to 2 as well makes the connection limit the first limit the third
    // client reaches.
    settings.maxUnwelcomed = 2;
    RunningRelay relay(settings);
    auto first = std::make_unique<RelayTestClient>(relay.port());
    RelayTestClient second(relay.port());
    // The third connection is closed at once, so constructing the client throws and the relay
    // counts one refusal.
    EXPECT_THROW(RelayTestClient(relay.port()), boost::system::system_error);
    EXPECT_EQ(relay.statistics().refusedConnections.load(), 1u);

    // Destroying the first client frees its slot, but only once the relay's count has dropped to
    // one.
    first.reset();
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().connections.load() == 1; }));
    RelayTestClient third(relay.port());
    // The new client is served normally and receives a challenge.
    EXPECT_EQ(third.readChallenge().version, 1);
}

TEST(RelayLimitTest, AnUnfinishedHandshakeIsCutOff) {
    RelaySettings settings;
    settings.handshakeTimeout = 1s;
    RunningRelay relay(settings);

    // Silent after TCP connect: the socket is closed.
    asio::io_context io;
    asio::ip::tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), relay.port()});
    std::array<char, 16> buffer{};
    boost::system::error_code ec;
    // Reading until the buffer is full or an error occurs; eof means the relay closed the socket
    // without sending anything.
    asio::read(silent, asio::buffer(buffer), ec);
    EXPECT_EQ(ec, asio::error::eof);

    // Upgraded, but no proof: closed with 4008.
    RelayTestClient client(relay.port());
    client.readChallenge();
    EXPECT_EQ(client.closeCode(), 4008);
    // Both the silent socket and the upgraded client count as handshake timeouts.
    EXPECT_EQ(relay.statistics().handshakeTimeouts.load(), 2u);
}

TEST(RelayLimitTest, AnEndpointThatAnswersNothingIsDroppedAfterTheIdleTime) {
    RelaySettings settings;
    settings.idleTimeout = 2s;
    RunningRelay relay(settings);
    RelayTestClient quiet(relay.port());
    quiet.authenticate(endpointKey(1));
    // The client reads nothing more, so it answers no ping.
    ASSERT_TRUE(RunningRelay::eventually([&] { return relay.statistics().connections.load() == 0; }));
    // The endpoint count dropping to zero shows the key's registration went with the connection.
    EXPECT_EQ(relay.statistics().endpoints.load(), 0u);
}

} // namespace
} // namespace quorlin::relay::testing
