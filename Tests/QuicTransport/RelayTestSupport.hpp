#pragma once

#include "QuicTransport/Endpoint.hpp"
#include "QuorlinRelay/RelayServer.hpp"
#include "TransportTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <optional>
#include <string>
#include <thread>

namespace quictransport::testing {

// A quorlin-relay on 127.0.0.1 on a thread of its own, which a test can stop and start again on
// the same port, as a relay that restarts.
class LocalRelay {
public:
    explicit LocalRelay(std::optional<std::string> token = std::nullopt, std::string address = "127.0.0.1",
                        std::uint16_t stunPort = 0)
        : token_(std::move(token)), address_(std::move(address)), stunPort_(stunPort) {
        start();
    }
    ~LocalRelay() { stop(); }

    void start() {
        quorlin::relay::RelaySettings settings;
        settings.listen = {boost::asio::ip::make_address(address_), port_};
        settings.stun = boost::asio::ip::udp::endpoint{boost::asio::ip::make_address(address_), stunPort_};
        settings.token = token_;
        // Loopback moves far more than a relay's usual per-connection budget.
        settings.rateBytesPerSecond = 1'000'000'000;
        settings.burstBytes = 64 * 1024 * 1024;
        settings.sendQueue = 4096 * 1600; // bytes
        settings.queueBudget = 1ull << 32;
        settings.addressRateBytesPerSecond = settings.rateBytesPerSecond;
        settings.receiverRateBytesPerSecond = settings.rateBytesPerSecond;
        settings.log = [](std::string_view) {};
        io_.emplace();
        server_.emplace(*io_, std::move(settings));
        server_->start();
        port_ = server_->port();
        stunPort_ = server_->stunPort().value_or(0);
        thread_ = std::thread([this] { io_->run(); });
    }

    void stop() {
        if (!server_) {
            return;
        }
        std::promise<void> done;
        boost::asio::post(*io_, [&] {
            server_->stop();
            done.set_value();
        });
        done.get_future().wait();
        io_->stop();
        thread_.join();
        server_.reset();
        io_.reset();
    }

    std::string url() const { return "ws://" + address_ + ":" + std::to_string(port_); }
    std::uint16_t stunPort() const { return stunPort_; }

    // Endpoint options that register with this relay.
    EndpointOptions options(std::uint8_t seed, std::optional<std::string> token = std::nullopt) const {
        auto options = loopbackOptions(seed);
        RelayMap map;
        map.insert({url(), std::nullopt, token ? token : token_});
        options.relay = RelayMode::custom(map);
        options.relayStunPort = stunPort_;
        options.relayFirstRetry = std::chrono::milliseconds(50);
        options.relayMaxRetry = std::chrono::milliseconds(500);
        return options;
    }

private:
    std::optional<std::string> token_;
    std::string address_;
    std::uint16_t port_ = 0;
    std::uint16_t stunPort_ = 0;
    std::optional<boost::asio::io_context> io_;
    std::optional<quorlin::relay::RelayServer> server_;
    std::thread thread_;
};

// The address of `endpoint` with its relay only: a dial to it can only go through the relay.
inline EndpointAddress relayOnly(const Endpoint& endpoint) {
    auto address = endpoint.localAddress();
    address.directAddresses.clear();
    return address;
}

// Tests of connections through a relay: a dialled stream pair, and waiting for an endpoint's relay.
class RelayTest : public TransportTest {
protected:
    struct Pair {
        std::shared_ptr<Connection> dialled;
        std::shared_ptr<Stream> device;
        std::shared_ptr<Connection> accepted;
        std::shared_ptr<Stream> host;
    };

    // Connects device to host at `address` and opens the stream. With `trusted`, both ends allow
    // direct paths, as paired ones do; otherwise the connection stays on the relay.
    Pair connectPair(Endpoint& device, Endpoint& host, const EndpointAddress& address, bool trusted,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
        return run(
            [&]() -> awaitable<Pair> {
                Pair pair;
                pair.dialled = co_await device.asyncConnect(address, "quorlin/1", use_awaitable);
                pair.device = co_await pair.dialled->asyncOpenStream(use_awaitable);
                pair.accepted = co_await host.asyncAccept(use_awaitable);
                pair.host = co_await pair.accepted->asyncAcceptStream(use_awaitable);
                if (trusted) {
                    pair.dialled->allowDirectPaths();
                    pair.accepted->allowDirectPaths();
                }
                co_return pair;
            }(),
            limit);
    }

    void waitOnline(Endpoint& endpoint) {
        const auto error = run([&]() -> awaitable<boost::system::error_code> {
            auto [waited] = co_await endpoint.asyncWaitOnline(asTuple);
            co_return waited;
        }());
        ASSERT_FALSE(error) << error.message();
    }
};

} // namespace quictransport::testing
