// Host and phone behind emulated NATs, the relay on the "internet", all in network namespaces the
// tests build and delete themselves (root only; skipped where namespaces cannot be made).
#include "NatLab.hpp"
#include "RelayTestSupport.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NatLab::Nat;

class NatLabTest : public TransportTest {
protected:
    void SetUp() override {
        if (const auto reason = NatLab::unavailable()) {
            GTEST_SKIP() << "skipped: " << *reason;
        }
    }

    void TearDown() override {
        // Endpoints and relay go before their namespaces.
        host.reset();
        phone.reset();
        relay.reset();
        lab.reset();
    }

    void build(Nat hostNat, Nat phoneNat) {
        lab.emplace(hostNat, phoneNat);
        NatLab::in(lab->wan(), [&] { relay.emplace(std::nullopt, NatLab::relayAddress, 3478); });
        host = bindIn(lab->host(), 1);
        phone = bindIn(lab->phone(), 2);
        online(*host);
        online(*phone);
    }

    std::unique_ptr<Endpoint> bindIn(const std::string& ns, std::uint8_t seed) {
        auto options = relay->options(seed);
        options.bindAddresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0)};
        // Short rounds keep the suite quick; the lab has no loss, so the defaults' patience is not needed.
        options.probeInterval = 50ms;
        options.punchWindow = 2'000ms;
        options.directCheckInterval = 300ms;
        std::unique_ptr<Endpoint> endpoint;
        NatLab::in(ns, [&] { endpoint = Endpoint::bind(options); });
        return endpoint;
    }

    void online(Endpoint& endpoint) {
        const auto error = run([&]() -> awaitable<boost::system::error_code> {
            auto [waited] = co_await endpoint.asyncWaitOnline(asTuple);
            co_return waited;
        }());
        ASSERT_FALSE(error) << error.message();
    }

    struct Pair {
        std::shared_ptr<Connection> dialled;
        std::shared_ptr<Stream> phoneStream;
        std::shared_ptr<Connection> accepted;
        std::shared_ptr<Stream> hostStream;
    };
    Pair dial(const EndpointAddress& address) {
        return run([&]() -> awaitable<Pair> {
            Pair pair;
            pair.dialled = co_await phone->asyncConnect(address, "quorlin/1", use_awaitable);
            pair.phoneStream = co_await pair.dialled->asyncOpenStream(use_awaitable);
            pair.accepted = co_await host->asyncAccept(use_awaitable);
            pair.hostStream = co_await pair.accepted->asyncAcceptStream(use_awaitable);
            // Both ends trust each other, as paired ones do: the connection may go direct.
            pair.dialled->allowDirectPaths();
            pair.accepted->allowDirectPaths();
            co_return pair;
        }());
    }

    static PathKind kindOf(const Connection& connection) {
        const auto paths = connection.paths();
        return paths.empty() ? PathKind::direct : paths.front().kind;
    }

    void waitForKind(const Connection& connection, PathKind kind) {
        run(waitUntil([&] { return !connection.paths().empty() && kindOf(connection) == kind; }, 60s), 90s);
    }

    std::optional<NatLab> lab;
    std::optional<LocalRelay> relay;
    std::unique_ptr<Endpoint> host;
    std::unique_ptr<Endpoint> phone;
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::iota(bytes.begin(), bytes.end(), '\0');
    return bytes;
}

TEST_F(NatLabTest, BehindTwoSymmetricNatsTheConnectionStaysOnTheRelay) {
    build(Nat::symmetric, Nat::symmetric);
    auto pair = dial(host->localAddress());
    EXPECT_EQ(kindOf(*pair.dialled), PathKind::relay);
    // Probing gets nowhere: each NAT gives every destination a port of its own.
    run(sleepFor(3s));
    EXPECT_EQ(kindOf(*pair.dialled), PathKind::relay);
    EXPECT_EQ(kindOf(*pair.accepted), PathKind::relay);
    const auto large = pattern(512 * 1024);
    run(exchangeBothWays(pair.phoneStream, pair.hostStream, large, large), 60s);
}

TEST_F(NatLabTest, TwoPortRestrictedNatsMoveToADirectPathAndBackWhenItIsCut) {
    build(Nat::portRestricted, Nat::portRestricted);
    auto pair = dial(host->localAddress());
    waitForKind(*pair.dialled, PathKind::direct);
    waitForKind(*pair.accepted, PathKind::direct);
    EXPECT_EQ(pair.dialled->paths().front().remoteAddress.rfind("203.0.113.2:", 0), 0u);

    // The path is cut while a transfer runs; the rest goes through the relay, nothing is lost.
    const auto sent = pattern(6 * 1024 * 1024);
    bool cut = false;
    const auto received = run([&]() -> awaitable<std::string> {
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&]() -> awaitable<void> {
                co_await pair.phoneStream->asyncWriteAll(bytesOf(sent), use_awaitable);
                co_await pair.phoneStream->asyncFinish(use_awaitable);
            },
            boost::asio::detached);
        std::string got;
        for (;;) {
            auto chunk = co_await pair.hostStream->asyncRead(65'536, use_awaitable);
            if (chunk.empty()) {
                co_return got;
            }
            got.append(chunk.begin(), chunk.end());
            if (!cut && got.size() >= 1024 * 1024) {
                cut = true;
                lab->cutDirectPath();
            }
        }
    }(), 90s);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(kindOf(*pair.dialled), PathKind::relay);
    waitForKind(*pair.accepted, PathKind::relay);
}

TEST_F(NatLabTest, AFullConeHostAndASymmetricPhoneMoveToADirectPath) {
    build(Nat::fullCone, Nat::symmetric);
    // The host's address names only its private and loopback addresses, none the phone can reach:
    // the connection can only begin on the relay.
    const auto address = host->localAddress();
    for (const auto& direct : address.directAddresses) {
        EXPECT_NE(direct.rfind("203.0.113.", 0), 0u) << direct;
    }
    auto pair = dial(address);
    // The phone's probes leave its NAT from a port the phone never reported, yet pass the host's
    // NAT; the host answers that port, and the phone moves the connection there.
    waitForKind(*pair.dialled, PathKind::direct);
    waitForKind(*pair.accepted, PathKind::direct);
    const auto selected = [](const Connection& connection) {
        const auto paths = connection.paths();
        const auto found =
            std::find_if(paths.begin(), paths.end(), [](const PathInfo& path) { return path.selected; });
        return found == paths.end() ? std::optional<PathInfo>() : std::optional<PathInfo>(*found);
    };
    const auto phoneSide = selected(*pair.dialled);
    ASSERT_TRUE(phoneSide.has_value());
    EXPECT_EQ(phoneSide->kind, PathKind::direct);
    EXPECT_EQ(phoneSide->remoteAddress.rfind("203.0.113.2:", 0), 0u) << phoneSide->remoteAddress;
    const auto hostSide = selected(*pair.accepted);
    ASSERT_TRUE(hostSide.has_value());
    EXPECT_EQ(hostSide->kind, PathKind::direct);
    EXPECT_EQ(hostSide->remoteAddress.rfind("203.0.113.3:", 0), 0u) << hostSide->remoteAddress;
    run(exchangeBothWays(pair.phoneStream, pair.hostStream, "straight through", "and back"));
}

TEST_F(NatLabTest, ARestartedHostIsReachedThroughTheRelayWithTheAddressThePhoneHas) {
    build(Nat::symmetric, Nat::symmetric);
    const auto saved = host->localAddress();
    host.reset();
    host = bindIn(lab->host(), 1);
    online(*host);
    auto pair = dial(saved);
    run(exchangeBothWays(pair.phoneStream, pair.hostStream, "after the restart", "welcome back"));
}

TEST_F(NatLabTest, BothEndpointsComeBackAfterTheRelayRestarts) {
    build(Nat::symmetric, Nat::symmetric);
    relay->stop();
    run(waitUntil([&] { return !host->isOnline() && !phone->isOnline(); }, 60s), 90s);
    NatLab::in(lab->wan(), [&] { relay->start(); });
    run(waitUntil([&] { return host->isOnline() && phone->isOnline(); }, 60s), 90s);
    auto pair = dial(host->localAddress());
    run(exchangeBothWays(pair.phoneStream, pair.hostStream, "relay is back", "so are we"));
}

} // namespace
} // namespace quictransport::testing
