// Hostile peers and relays around relayed connections, on 127.0.0.1: a relay that floods the
// endpoint with forged senders, and a peer that has not been proven trying to steer probes.
#include "RelayHostileSupport.hpp"
#include "RelayTestSupport.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;

class RelayHostileTest : public RelayTest {
protected:
    // Connects device to host at `address`; neither end allows direct paths until a test says so.
    Pair connect(Endpoint& device, Endpoint& host, const EndpointAddress& address,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
        return connectPair(device, host, address, false, limit);
    }

    // A round trip on the stream: what either end sent on the connection before it has arrived
    // in all likelihood (the candidates travel in the same packets' stream).
    void roundTrip(Pair& pair) {
        run([&]() -> awaitable<void> {
            for (auto [from, to] : {std::pair{pair.device, pair.host}, std::pair{pair.host, pair.device}}) {
                co_await from->asyncWriteAll(bytesOf("ping"), use_awaitable);
                std::size_t got = 0;
                while (got < 4) {
                    got += (co_await to->asyncRead(65'536, use_awaitable)).size();
                }
            }
        }());
    }

    static PathKind kindOf(const Connection& connection) {
        const auto paths = connection.paths();
        return paths.empty() ? PathKind::direct : paths.front().kind;
    }
};

// Short probing rounds, so that a round of the old behaviour would fall inside the test's watch.
EndpointOptions quickProbes(EndpointOptions options, const StunTrap& stun) {
    options.relayStunPort = stun.stunPort();
    options.probeInterval = 50ms;
    options.punchWindow = 1'000ms;
    options.directCheckInterval = 300ms;
    return options;
}

TEST_F(RelayHostileTest, ANewDeviceConnectsThroughTheRelayAfterAFloodOfForgedSenders) {
    LocalRelay relay;
    // The host's relay hands it 65,536 one-byte datagrams from fresh ids as soon as it is
    // welcomed; the device reaches the host through the same real relay afterwards.
    constexpr std::size_t forged = 65'536;
    ForgingRelay forging(
        static_cast<std::uint16_t>(std::stoi(relay.url().substr(relay.url().rfind(':') + 1))), forged);
    auto hostOptions = relay.options(1);
    RelayMap map;
    map.insert({forging.url(), std::nullopt, std::nullopt});
    hostOptions.relay = RelayMode::custom(map);
    auto host = Endpoint::bind(hostOptions);
    // The device's first packets reach the host behind the whole flood, which a sanitizer build
    // takes seconds to work through: the dial may take longer than usual, not fail.
    auto deviceOptions = relay.options(2);
    deviceOptions.handshakeTimeout = 30s;
    auto device = Endpoint::bind(deviceOptions);
    waitOnline(*host);
    waitOnline(*device);
    run(waitUntil([&] { return forging.delivered() == forged; }, 60s), 70s);
    ASSERT_EQ(forging.delivered(), forged);

    EndpointAddress address{host->id(), relay.url(), {}};
    const auto started = std::chrono::steady_clock::now();
    auto pair = connect(*device, *host, address, 40s);
    std::cout << "figure: a new device connected through the relay "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << " ms after " << forged << " forged senders\n";
    EXPECT_EQ(kindOf(*pair.dialled), PathKind::relay);
    roundTrip(pair);
}

TEST_F(RelayHostileTest, AnUnprovenPeerLearnsNoAddressAndStartsNoProbeUntilTheHostAllowsIt) {
    LocalRelay relay;
    StunTrap hostStun;
    StunTrap deviceStun;
    auto host = Endpoint::bind(quickProbes(relay.options(1), hostStun));
    auto device = Endpoint::bind(quickProbes(relay.options(2), deviceStun));
    waitOnline(*host);
    waitOnline(*device);
    // Both know their (made-up) public address before the connection starts.
    run(waitUntil([&] { return hostStun.answered() > 0 && deviceStun.answered() > 0; }, 10s));

    auto pair = connect(*device, *host, relayOnly(*host));
    // The device is eager (it dialled the host by key); the host has not proven the device.
    pair.dialled->allowDirectPaths();
    roundTrip(pair);
    // Watched for more than a probing round: the host would probe the device's public address
    // 20 times a second, and the device the host's.
    run(sleepFor(1'500ms));
    roundTrip(pair);
    std::cout << "figure: probes the host sent to an unproven peer's candidate in 1.5 s: "
              << deviceStun.trapped()
              << "; probes the unproven peer sent to the host's public address: " << hostStun.trapped()
              << "\n";
    EXPECT_EQ(deviceStun.trapped(), 0u) << "the host probed a candidate of a peer it has not proven";
    EXPECT_EQ(hostStun.trapped(), 0u) << "the unproven peer learnt the host's address";
    EXPECT_EQ(kindOf(*pair.dialled), PathKind::relay);
    EXPECT_EQ(kindOf(*pair.accepted), PathKind::relay);

    // Once the host trusts the device, both exchange candidates and the connection moves.
    pair.accepted->allowDirectPaths();
    run(waitUntil(
            [&] {
                return kindOf(*pair.dialled) == PathKind::direct &&
                       kindOf(*pair.accepted) == PathKind::direct;
            },
            30s),
        40s);
    // The traps count on a thread of their own: a probe sent in the round that found the direct
    // path may still be on its way to them when the move is seen.
    run(waitUntil([&] { return deviceStun.trapped() > 0 && hostStun.trapped() > 0; }, 10s), 20s);
    roundTrip(pair);
}

} // namespace
} // namespace quictransport::testing
