// Connections through a real quorlin-relay on 127.0.0.1: registering, relayed paths, the move to
// a direct path, and endpoints and relays that restart.
#include "RelayTestSupport.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;

// The fixture's connections are trusted at both ends, so any test here may see a connection leave
// the relay unless it binds its endpoints with stayRelayed.
class RelayedConnectionTest : public RelayTest {
protected:
    // Connects device to host at `address` as paired ends: the connection may go direct.
    Pair connect(Endpoint& device, Endpoint& host, const EndpointAddress& address) {
        // After the dial, the stream open and both accepts, true makes both connections call
        // allowDirectPaths.
        return connectPair(device, host, address, true);
    }

    // A peer-to-peer round trip of `text` on the stream pair, without finishing either side.
    void echo(Pair& pair, std::string_view text) {
        // Neither side finishes its stream, so a test can echo again on the same pair.
        run([&]() -> awaitable<void> {
            co_await pair.device->asyncWriteAll(bytesOf(text), use_awaitable);
            std::vector<std::uint8_t> got;
            // A read returns a chunk of up to 65,536 bytes, so the host keeps reading until at
            // least the text's length has arrived; any surplus makes the comparison fail.
            while (got.size() < text.size()) {
                auto chunk = co_await pair.host->asyncRead(65'536, use_awaitable);
                got.insert(got.end(), chunk.begin(), chunk.end());
            }
            EXPECT_EQ(got, bytesOf(text));
        }());
    }

    void waitForPath(const Connection& connection, PathKind kind) {
        // This polls the first listed path until it has `kind`, for up to 30 s inside a 40 s limit
        // on the whole run.
        run(waitUntil(
                [&] {
                    const auto paths = connection.paths();
                    return !paths.empty() && paths.front().kind == kind;
                },
                30s),
            std::chrono::seconds(40));
    }
};

// A zero punch window and an hour between punch retries mean no probe runs within a test, so a
// connection made with these options keeps its relayed path.
EndpointOptions stayRelayed(EndpointOptions options) {
    options.punchWindow = 0ms; // no probing: the connection stays on the relay
    options.punchRetryInterval = std::chrono::hours(1);
    return options;
}

TEST_F(RelayedConnectionTest, AnEndpointRegistersAndNamesItsRelay) {
    LocalRelay relay("secret");
    auto host = Endpoint::bind(relay.options(1));
    waitOnline(*host);
    EXPECT_TRUE(host->isOnline());
    EXPECT_EQ(host->localAddress().relayUrl, relay.url());
    EXPECT_EQ(host->localAddress().directAddresses.size(), 1u);
}

TEST_F(RelayedConnectionTest, AWrongTokenIsReportedAsAnUnreachableRelay) {
    LocalRelay relay("secret");
    // "wrong" replaces the relay's own token in the endpoint's relay map.
    auto host = Endpoint::bind(relay.options(1, std::string("wrong")));
    const auto error = run([&]() -> awaitable<boost::system::error_code> {
        auto [waited] = co_await host->asyncWaitOnline(asTuple);
        co_return waited;
    }());
    // A rejected token shows up as relayUnreachable from asyncWaitOnline, not as an error of its
    // own.
    EXPECT_EQ(error, make_error_code(Errc::relayUnreachable));
    EXPECT_FALSE(host->isOnline());
}

TEST_F(RelayedConnectionTest, AConnectionThroughTheRelayCarriesTheStreamAndReportsARelayPath) {
    LocalRelay relay;
    auto host = Endpoint::bind(stayRelayed(relay.options(1)));
    auto device = Endpoint::bind(stayRelayed(relay.options(2)));
    waitOnline(*host);
    waitOnline(*device);
    // relayOnly clears the host's direct addresses, so the dial can only go through the relay.
    auto pair = connect(*device, *host, relayOnly(*host));
    for (const auto* connection : {pair.dialled.get(), pair.accepted.get()}) {
        const auto paths = connection->paths();
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_TRUE(paths[0].selected);
        EXPECT_EQ(paths[0].kind, PathKind::relay);
        // On a relayed path, the local address reported is the relay's URL.
        EXPECT_EQ(paths[0].localAddress, relay.url());
        EXPECT_GT(paths[0].roundTripTime.count(), 0);
    }
    // A megabyte each way: QUIC's packets fill the relay's datagrams back to back.
    std::string large(1 << 20, 'r');
    // iota writes a running byte sequence from 'a', so a lost or reordered byte changes the
    // content; the string is 1,048,576 bytes.
    std::iota(large.begin(), large.end(), 'a');
    run(exchangeBothWays(pair.device, pair.host, large, large));
}

TEST_F(RelayedConnectionTest, ARelayedConnectionMovesToADirectPathWithoutLosingAByte) {
    LocalRelay relay;
    auto host = Endpoint::bind(relay.options(1));
    auto device = Endpoint::bind(relay.options(2));
    waitOnline(*host);
    waitOnline(*device);
    auto pair = connect(*device, *host, relayOnly(*host));
    echo(pair, "before the move");
    // Both ends must report the direct path before the paths are checked, since each side's view
    // changes on its own.
    waitForPath(*pair.dialled, PathKind::direct);
    waitForPath(*pair.accepted, PathKind::direct);
    const auto paths = pair.dialled->paths();
    // After the move, the direct path to the host's first direct address comes first, and the
    // relay path stays listed second, not selected.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].remoteAddress, host->localAddress().directAddresses.at(0));
    EXPECT_EQ(paths[1].kind, PathKind::relay);
    EXPECT_FALSE(paths[1].selected);
    std::string large(1 << 20, 'd');
    std::iota(large.begin(), large.end(), 'a');
    // A megabyte one way and a short text the other both cross after the move.
    run(exchangeBothWays(pair.device, pair.host, large, "after the move"));
}

TEST_F(RelayedConnectionTest, DiallingRacesTheRelayAndTheDirectAddresses) {
    LocalRelay relay;
    auto host = Endpoint::bind(relay.options(1));
    auto device = Endpoint::bind(relay.options(2));
    waitOnline(*host);
    waitOnline(*device);
    // Direct addresses that lead nowhere: the relay wins.
    auto address = host->localAddress();
    address.directAddresses = {"127.0.0.1:1"};
    auto pair = connect(*device, *host, address);
    echo(pair, "through the relay first");
    // Both: on loopback the direct path answers first.
    auto second = connect(*device, *host, host->localAddress());
    EXPECT_EQ(second.dialled->paths().at(0).kind, PathKind::direct);
}

TEST_F(RelayedConnectionTest, ARestartedHostIsReachedThroughTheRelayAtTheAddressTheDeviceHas) {
    LocalRelay relay;
    auto host = Endpoint::bind(relay.options(1));
    waitOnline(*host);
    const auto saved = host->localAddress(); // what the pairing code carries
    host.reset();
    // Seed 1 gives the same key as before, while the port differs.
    auto restarted = Endpoint::bind(relay.options(1)); // same key, another port
    waitOnline(*restarted);
    // The saved direct address is stale, so the dial at 511 can reach the restarted host only
    // through the relay.
    ASSERT_NE(restarted->localAddress().directAddresses, saved.directAddresses);
    auto device = Endpoint::bind(relay.options(2));
    waitOnline(*device);
    auto pair = connect(*device, *restarted, saved);
    echo(pair, "found again");
}

TEST_F(RelayedConnectionTest, BothEndpointsComeBackAfterTheRelayRestarts) {
    LocalRelay relay;
    auto host = Endpoint::bind(stayRelayed(relay.options(1)));
    auto device = Endpoint::bind(stayRelayed(relay.options(2)));
    waitOnline(*host);
    waitOnline(*device);
    // stop keeps the relay's port, and start binds to it again, so the endpoints' relay URL stays
    // valid.
    relay.stop();
    // Both endpoints must notice the loss before the relay comes back.
    run(waitUntil([&] { return !host->isOnline() && !device->isOnline(); }, 30s), std::chrono::seconds(40));
    relay.start();
    waitOnline(*host);
    waitOnline(*device);
    run(waitUntil([&] { return host->isOnline() && device->isOnline(); }, 30s), std::chrono::seconds(40));
    auto pair = connect(*device, *host, relayOnly(*host));
    echo(pair, "back again");
    // With stayRelayed, the new connection has to report the relay as its first path.
    EXPECT_EQ(pair.dialled->paths().at(0).kind, PathKind::relay);
}

} // namespace
} // namespace quictransport::testing
