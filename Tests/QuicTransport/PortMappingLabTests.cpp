// A host behind a router that maps ports (Debian's miniupnpd offering PCP, NAT-PMP or UPnP IGD)
// and a phone outside it that knows only the host's direct addresses, all in network namespaces
// the tests build and delete themselves (root only; skipped where that cannot be had).
#include "MappingGateway.hpp"
#include "NatLab.hpp"
#include "TransportTestSupport.hpp"

#include "QuicTransport/Endpoint.hpp"
#include "QuicTransport/detail/PortMapper.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"
#include "QuorlinCore/Transport/TransportAdvertisedCapabilities.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <ostream>
#include <sstream>
#include <string>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NatLab::Nat;
using Protocol = PortMapping::Protocol;

// Not a reserved range: the service refuses to map behind an address it takes for private.
constexpr const char* routerPublic = "20.0.0.2";
// Short, so renewals come within the test; the service grants no less than 2 s.
constexpr auto lifetime = 3s;

struct Case {
    const char* name;
    MappingGateway::Offer offer;
    Protocol expected;
    // What the service logs when a client removes its mapping of a port (the port follows).
    std::string removal;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class PortMappingLabTest : public TransportTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        if (auto reason = NatLab::unavailable()) {
            GTEST_SKIP() << "skipped: " << *reason;
        }
        if (auto reason = MappingGateway::unavailable()) {
            GTEST_SKIP() << "skipped: " << *reason;
        }
        lab.emplace(Nat::portRestricted, Nat::portRestricted, routerPublic);
    }

    void TearDown() override {
        host.reset();
        phone.reset();
        gateway.reset();
        lab.reset();
    }

    // The host as the application runs it in the default relay setting: every interface, the
    // mapping asked for. The phone has no relay and no mapping.
    void startEndpoints() {
        EndpointOptions hostOptions;
        hostOptions.secretKey = keyFrom(1);
        hostOptions.alpn = "quorlin/1";
        hostOptions.relay = RelayMode::defaultRelays();
        hostOptions.portMapping = true;
        hostOptions.portMappingLifetime = lifetime;
        hostOptions.portMappingRequestsPerMinute = 200;
        NatLab::in(lab->host(), [&] { host = Endpoint::bind(hostOptions); });
        EndpointOptions phoneOptions;
        phoneOptions.secretKey = keyFrom(2);
        phoneOptions.alpn = "quorlin/1";
        phoneOptions.relay = RelayMode::disabled();
        phoneOptions.handshakeTimeout = 4s;
        NatLab::in(lab->phone(), [&] { phone = Endpoint::bind(phoneOptions); });
    }

    std::string mappedAddress() const { return std::string(routerPublic) + ":" + std::to_string(hostPort()); }
    std::uint16_t hostPort() const {
        for (const auto& bound : host->boundAddresses()) {
            if (bound.address().is_v4()) {
                return bound.port();
            }
        }
        return 0;
    }
    bool ruleForHost() const {
        return gateway->rules().find("dport " + std::to_string(hostPort())) != std::string::npos;
    }

    // What a pairing code carries in this setting: the id and the direct addresses.
    EndpointAddress pairingAddress() const {
        auto address = host->localAddress();
        address.relayUrl.reset();
        return address;
    }

    // The phone dials and both ends exchange a few bytes; the phone's path is returned.
    PathInfo dialAndTalk() {
        return run(
            [&]() -> awaitable<PathInfo> {
                auto dialled = co_await phone->asyncConnect(pairingAddress(), "quorlin/1", use_awaitable);
                auto phoneStream = co_await dialled->asyncOpenStream(use_awaitable);
                auto accepted = co_await host->asyncAccept(use_awaitable);
                auto hostStream = co_await accepted->asyncAcceptStream(use_awaitable);
                co_await exchangeBothWays(phoneStream, hostStream, "from outside", "welcome in");
                const auto paths = dialled->paths();
                co_return paths.empty() ? PathInfo{} : paths.front();
            }(),
            30s);
    }

    std::optional<NatLab> lab;
    std::optional<MappingGateway> gateway;
    std::unique_ptr<Endpoint> host;
    std::unique_ptr<Endpoint> phone;
};

TEST_P(PortMappingLabTest, APhoneOutsideReachesTheHostThroughTheMappingWhichIsRenewedAndRemoved) {
    gateway.emplace(*lab, GetParam().offer);
    startEndpoints();
    // The mapping arrives the way any new address does: a wait for a change of the local
    // addresses ends with it (at once if it came first).
    auto local = host->localAddress().directAddresses;
    std::erase_if(local, [](const std::string& address) { return address.rfind(routerPublic, 0) == 0; });
    const auto changed = run(
        [&]() -> awaitable<EndpointAddress> {
            auto [error, address] = co_await host->asyncWaitAddressChange(local, asTuple);
            EXPECT_FALSE(error) << error.message();
            co_return address;
        }(),
        30s);
    ASSERT_TRUE(host->portMapping().has_value()) << gateway->log();
    ASSERT_FALSE(changed.directAddresses.empty());
    EXPECT_EQ(changed.directAddresses.front(), mappedAddress());
    EXPECT_EQ(host->portMapping()->protocol, GetParam().expected)
        << protocolName(host->portMapping()->protocol);
    EXPECT_EQ(host->portMapping()->publicAddress.address().to_string(), routerPublic);
    // The mapped address is one of the direct addresses, the first.
    const auto direct = host->localAddress().directAddresses;
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(direct.front(), mappedAddress());
    EXPECT_TRUE(ruleForHost()) << gateway->rules();

    const auto path = dialAndTalk();
    EXPECT_EQ(path.kind, PathKind::direct);
    EXPECT_EQ(path.remoteAddress, mappedAddress());

    // Three lifetimes later the mapping is still there, because the host renewed it, and a new
    // connection from outside still gets in.
    const auto granted = std::chrono::steady_clock::now();
    run(waitUntil([&] { return std::chrono::steady_clock::now() - granted > 3 * lifetime; }, 20s), 30s);
    EXPECT_TRUE(ruleForHost()) << gateway->rules() << gateway->log();
    EXPECT_TRUE(host->portMapping().has_value());
    EXPECT_EQ(dialAndTalk().remoteAddress, mappedAddress());

    // The host quits: it removes the mapping at once, well before the lifetime would have.
    const auto port = hostPort();
    host.reset();
    const auto closed = std::chrono::steady_clock::now();
    run(waitUntil([&] { return gateway->rules().find("dport " + std::to_string(port)) == std::string::npos; },
                  20s),
        30s);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, lifetime) << gateway->log();
    if (GetParam().expected == Protocol::upnp) {
        EXPECT_NE(gateway->log().find("M-SEARCH"), std::string::npos) << "the service logs searches";
    }
    // And it was the host that removed it, not the lifetime that ran out.
    EXPECT_NE(gateway->log().find(GetParam().removal + std::to_string(port)), std::string::npos)
        << gateway->log();
}

INSTANTIATE_TEST_SUITE_P(
    EachProtocol, PortMappingLabTest,
    ::testing::Values(
        Case{"PCP", {true, false, false}, Protocol::pcp, "PCP: UDP port "},
        Case{"NatPmp", {true, false, true}, Protocol::natPmp, "NAT-PMP UDP port "},
        Case{"UPnP", {false, true, false}, Protocol::upnp, "DeletePortMapping: external port: "}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The same lab, one case at a time.
class MappingLabTest : public PortMappingLabTest {};

// The host engine's endpoint, as the application sets it up, reports the mapping's protocol beside
// its public address, and the connection details' line is made from that report.
TEST_F(MappingLabTest, TheHostEnginesEndpointReportsItsMappingForTheDetails) {
    gateway.emplace(*lab, MappingGateway::Offer{true, false, false});
    boost::asio::io_context binding;
    std::shared_ptr<quorlin::LiveIrohEndpoint> live;
    NatLab::in(lab->host(), [&] {
        quorlin::LiveEndpointOptions options;
        options.portMapping = true;
        auto bound = boost::asio::co_spawn(
            binding,
            quorlin::LiveIrohEndpoint::bind(quorlin::Bytes(32, 7), quorlin::toBytes("quorlin/1"),
                                            quorlin::RelayConfiguration::n0Default(), options),
            boost::asio::use_future);
        binding.run();
        live = bound.get();
    });
    const auto address = run(
        [&]() -> awaitable<quorlin::IrohNodeAddress> {
            // The mapping and the direct addresses that carry it are read one after the other:
            // wait for a report that has both.
            const auto complete = [&](const quorlin::IrohNodeAddress& report) {
                return report.portMapping && !report.directAddresses.empty() &&
                       report.directAddresses.front().rfind(std::string(routerPublic) + ":", 0) == 0;
            };
            auto current = co_await live->localAddress();
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!complete(current) && std::chrono::steady_clock::now() < deadline) {
                co_await sleepFor(50ms);
                current = co_await live->localAddress();
            }
            co_return current;
        }(),
        30s);
    ASSERT_TRUE(address.portMapping.has_value()) << gateway->log();
    ASSERT_FALSE(address.directAddresses.empty());
    EXPECT_EQ(*address.portMapping, "PCP");
    EXPECT_EQ(address.directAddresses.front().rfind(std::string(routerPublic) + ":", 0), 0u);
    EXPECT_EQ(quorlin::TransportAdvertisedCapabilities::of(address).portMapping, address.portMapping);
    live.reset();
}

// Only the default relay setting with the mapping switched on asks the router: the mapping is off
// unless set, and the other settings never ask.
TEST_F(MappingLabTest, NoOtherEndpointAsksTheRouter) {
    gateway.emplace(*lab, MappingGateway::Offer{true, true, false});
    struct Quiet {
        const char* name;
        RelayMode relay;
        bool portMapping;
    };
    const std::vector<Quiet> cases{{"default setting, mapping not set", RelayMode::defaultRelays(), false},
                                   {"direct only, mapping set", RelayMode::disabled(), true}};
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    for (const auto& c : cases) {
        EndpointOptions options;
        options.secretKey = keyFrom(static_cast<std::uint8_t>(10 + endpoints.size()));
        options.alpn = "quorlin/1";
        options.relay = c.relay;
        options.portMapping = c.portMapping;
        NatLab::in(lab->host(), [&] { endpoints.push_back(Endpoint::bind(options)); });
    }
    // Long enough for a PCP request and an SSDP search to have reached the service.
    const auto started = std::chrono::steady_clock::now();
    run(waitUntil([&] { return std::chrono::steady_clock::now() - started > 3s; }, 10s), 20s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(endpoints[i]->portMapping().has_value()) << cases[i].name;
    }
    const auto log = gateway->log();
    EXPECT_EQ(log.find("request received"), std::string::npos) << log;
    EXPECT_EQ(log.find("M-SEARCH"), std::string::npos) << log;
    EXPECT_TRUE(gateway->rules().find("dnat") == std::string::npos) << gateway->rules();
}

TEST_F(MappingLabTest, WithoutTheRoutersServiceTheHostStartsAsBeforeAndThePhoneOutsideCannotConnect) {
    startEndpoints();
    EXPECT_TRUE(host->isOnline());
    // Time for every protocol to be tried and found missing.
    const auto started = std::chrono::steady_clock::now();
    run(waitUntil([&] { return std::chrono::steady_clock::now() - started > 4s; }, 10s), 20s);
    EXPECT_FALSE(host->portMapping().has_value());
    for (const auto& address : host->localAddress().directAddresses) {
        EXPECT_EQ(address.find(routerPublic), std::string::npos) << address;
    }
    // Without a relay and without a mapping, nothing from outside gets through the router.
    const auto failed = run(
        [&]() -> awaitable<boost::system::error_code> {
            auto [error, connection] = co_await phone->asyncConnect(pairingAddress(), "quorlin/1", asTuple);
            co_return error;
        }(),
        30s);
    EXPECT_TRUE(failed) << "the phone outside reached a host whose router maps nothing";
}

// The mapper on its own, driven by hand on an I/O thread inside the host's namespace, so that a
// test can count every change it reports and tell it when the network changed.
class MapperRun {
public:
    static constexpr std::uint16_t port = 45678;

    MapperRun(const std::string& ns, std::chrono::seconds lease, std::size_t requestsPerMinute = 200)
        : work_(io_.get_executor()) {
        detail::PortMapper::Settings settings;
        settings.port = port;
        settings.lifetime = lease;
        settings.requestsPerMinute = requestsPerMinute;
        mapper_ = std::make_unique<detail::PortMapper>(io_, settings, [this] { ++changes_; });
        NatLab::in(ns, [&] { thread_ = std::thread([this] { io_.run(); }); });
        boost::asio::post(io_, [this] { mapper_->start(); });
    }
    ~MapperRun() { close(); }
    MapperRun(const MapperRun&) = delete;
    MapperRun& operator=(const MapperRun&) = delete;

    void networkChanged() {
        boost::asio::post(io_, [this] { mapper_->networkChanged(); });
    }
    void close() {
        if (!mapper_) {
            return;
        }
        boost::asio::post(io_, [this] { mapper_->stop(); });
        work_.reset();
        thread_.join();
        mapper_->finish();
        mapper_.reset();
    }
    std::optional<PortMapping> current() const { return mapper_->current(); }
    int changes() const { return changes_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::atomic<int> changes_{0};
    std::unique_ptr<detail::PortMapper> mapper_;
    std::thread thread_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void inNamespace(const std::string& ns, const std::string& command) {
    if (std::system(("ip netns exec " + ns + " " + command).c_str()) != 0) {
        throw std::runtime_error("lab command failed: " + command);
    }
}

using Bytes = std::vector<std::uint8_t>;

// A UDP datagram sent from an address that is not the sender's own, as anyone on a LAN can.
void sendForged(const std::string& ns, const std::string& from, std::uint16_t fromPort, const std::string& to,
                std::uint16_t toPort, const Bytes& payload, int copies) {
    NatLab::in(ns, [&] {
        const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        ASSERT_GE(raw, 0);
        Bytes packet(28 + payload.size(), 0);
        packet[0] = 0x45; // IPv4, a 20-byte header; the kernel fills in its length and checksum
        packet[8] = 64;
        packet[9] = IPPROTO_UDP;
        const auto source = ::inet_addr(from.c_str());
        const auto destination = ::inet_addr(to.c_str());
        std::memcpy(&packet[12], &source, 4);
        std::memcpy(&packet[16], &destination, 4);
        const auto put16 = [&](std::size_t at, std::size_t value) {
            packet[at] = static_cast<std::uint8_t>(value >> 8);
            packet[at + 1] = static_cast<std::uint8_t>(value);
        };
        put16(20, fromPort);
        put16(22, toPort);
        put16(24, 8 + payload.size()); // and checksum 0: none
        std::copy(payload.begin(), payload.end(), packet.begin() + 28);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = destination;
        for (int i = 0; i < copies; ++i) {
            ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
                     sizeof target);
        }
        ::close(raw);
    });
}

// The local port of the host's socket that talks to the gateway's port 5351.
std::uint16_t mapperSocketPort(const std::string& ns) {
    std::uint16_t port = 0;
    NatLab::in(ns, [&] {
        std::ifstream table("/proc/thread-self/net/udp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            std::string remote;
            fields >> slot >> local >> remote;
            // 10.1.0.1:5351 as the kernel writes it.
            if (remote == "0100010A:14E7") {
                port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            }
        }
    });
    return port;
}

Bytes natPmpAddressReply(std::uint32_t epoch, std::array<std::uint8_t, 4> address) {
    return {0,
            128,
            0,
            0,
            static_cast<std::uint8_t>(epoch >> 24),
            static_cast<std::uint8_t>(epoch >> 16),
            static_cast<std::uint8_t>(epoch >> 8),
            static_cast<std::uint8_t>(epoch),
            address[0],
            address[1],
            address[2],
            address[3]};
}

Bytes natPmpMapReply(std::uint32_t epoch, std::uint32_t lease) {
    const auto p = MapperRun::port;
    return {0,
            129,
            0,
            0,
            static_cast<std::uint8_t>(epoch >> 24),
            static_cast<std::uint8_t>(epoch >> 16),
            static_cast<std::uint8_t>(epoch >> 8),
            static_cast<std::uint8_t>(epoch),
            static_cast<std::uint8_t>(p >> 8),
            static_cast<std::uint8_t>(p),
            static_cast<std::uint8_t>(p >> 8),
            static_cast<std::uint8_t>(p),
            static_cast<std::uint8_t>(lease >> 24),
            static_cast<std::uint8_t>(lease >> 16),
            static_cast<std::uint8_t>(lease >> 8),
            static_cast<std::uint8_t>(lease)};
}

// A TCP server inside a namespace that takes connections on `port` and answers each with
// `answer` (given the request's first bytes); it counts the connections and the requests that
// were SOAP actions.
class LabHttpServer {
public:
    using Answer =
        std::function<void(int connection, const std::string& request, const std::atomic<bool>& stopping)>;
    LabHttpServer(const std::string& ns, const std::string& address, std::uint16_t port, Answer answer) {
        NatLab::in(ns, [&] {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            local.sin_addr.s_addr = ::inet_addr(address.c_str());
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::listen(listener_, 64) != 0) {
                throw std::runtime_error("lab server cannot listen");
            }
        });
        thread_ = std::thread([this, answer = std::move(answer)] {
            while (!stopping_) {
                pollfd entry{listener_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) {
                    continue;
                }
                const int connection = ::accept(listener_, nullptr, nullptr);
                if (connection < 0) {
                    continue;
                }
                ++connections_;
                std::string request(2048, '\0');
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 2000) > 0) {
                    request.resize(static_cast<std::size_t>(
                        std::max<ssize_t>(::recv(connection, request.data(), request.size(), 0), 0)));
                } else {
                    request.clear();
                }
                if (request.rfind("POST", 0) == 0) {
                    ++posts_;
                }
                answer(connection, request, stopping_);
                ::close(connection);
            }
        });
    }
    ~LabHttpServer() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
            ::close(listener_);
        }
    }
    int connections() const { return connections_; }
    int posts() const { return posts_; }

private:
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> posts_{0};
    std::thread thread_;
};

// Writes all of `text` unless the peer goes or the server stops; false when it could not.
bool writeAll(int connection, std::string_view text, const std::atomic<bool>& stopping) {
    while (!text.empty()) {
        if (stopping) {
            return false;
        }
        pollfd entry{connection, POLLOUT, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        const auto wrote = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
        if (wrote <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Answers SSDP searches on the LAN from namespace `ns` (as `address`), each with `answers` (the
// LOCATIONs), sent from its own address or forged as the gateway's.
class SsdpResponder {
public:
    SsdpResponder(const std::string& ns, const std::string& address, std::vector<std::string> locations,
                  std::vector<std::string> forgedLocations = {})
        : ns_(ns) {
        NatLab::in(ns, [&] {
            socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(1900);
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("SSDP responder cannot bind");
            }
            ip_mreq group{};
            group.imr_multiaddr.s_addr = ::inet_addr("239.255.255.250");
            group.imr_interface.s_addr = ::inet_addr(address.c_str());
            if (::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
                throw std::runtime_error("SSDP responder cannot join the group");
            }
        });
        thread_ = std::thread([this, locations = std::move(locations), forged = std::move(forgedLocations)] {
            while (!stopping_) {
                pollfd entry{socket_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) {
                    continue;
                }
                char search[1500];
                sockaddr_in from{};
                socklen_t size = sizeof from;
                if (::recvfrom(socket_, search, sizeof search, 0, reinterpret_cast<sockaddr*>(&from),
                               &size) <= 0 ||
                    std::string_view(search, 8) != "M-SEARCH") {
                    continue;
                }
                ++searches_;
                const auto answer = [](const std::string& location) {
                    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                           "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:rogue::"
                           "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: x "
                           "UPnP/1.1 y\r\n"
                           "LOCATION: " +
                           location + "\r\n\r\n";
                };
                for (const auto& location : forged) {
                    const auto text = answer(location);
                    sendForged(ns_, "10.1.0.1", 1900, ::inet_ntoa(from.sin_addr), ntohs(from.sin_port),
                               Bytes(text.begin(), text.end()), 1);
                }
                for (const auto& location : locations) {
                    const auto text = answer(location);
                    ::sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
                }
            }
        });
    }
    ~SsdpResponder() {
        stopping_ = true;
        thread_.join();
        ::close(socket_);
    }
    int searches() const { return searches_; }

private:
    std::string ns_;
    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> searches_{0};
    std::thread thread_;
};

std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// The host's LAN with a third machine on it that wants to steer the mapping.
class RogueLanTest : public TransportTest {
protected:
    void SetUp() override {
        if (auto reason = NatLab::unavailable()) {
            GTEST_SKIP() << "skipped: " << *reason;
        }
        if (auto reason = MappingGateway::unavailable()) {
            GTEST_SKIP() << "skipped: " << *reason;
        }
        lab.emplace(Nat::portRestricted, Nat::portRestricted, routerPublic, true);
    }
    void TearDown() override {
        gateway.reset();
        lab.reset();
    }
    std::optional<NatLab> lab;
    std::optional<MappingGateway> gateway;
};

// Answers forged from the gateway's address and port: NAT-PMP's public address and mapping with
// an address of the rogue's choosing, and "unsupported version" against a granted PCP mapping.
TEST_F(RogueLanTest, ForgedAnswersFromTheGatewaysAddressChangeNothing) {
    struct Forgery {
        const char* name;
        MappingGateway::Offer offer;
        Protocol granted;
        std::vector<Bytes> datagrams;
    };
    std::vector<Bytes> natPmp;
    for (const std::uint32_t epoch : {0u, 1u, 5u, 30u, 1'000'000u}) {
        natPmp.push_back(natPmpAddressReply(epoch, {6, 6, 6, 6}));
        natPmp.push_back(natPmpMapReply(epoch, 3600));
    }
    const std::vector<Forgery> cases{
        // First: the other case leaves the router silent to PCP.
        {"PCP answered by unsupported version",
         {true, false, false},
         Protocol::pcp,
         {Bytes{0, 0x81, 0, 1, 0, 0, 0, 0}}},
        {"NAT-PMP address and mapping", {true, false, true}, Protocol::natPmp, natPmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.emplace(*lab, c.offer);
        MapperRun mapper(lab->host(), 120s);
        ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); })) << gateway->log();
        ASSERT_EQ(mapper.current()->protocol, c.granted);
        const auto granted = mapper.current();
        const auto changes = mapper.changes();
        const auto port = mapperSocketPort(lab->host());
        ASSERT_NE(port, 0);
        for (const auto& datagram : c.datagrams) {
            sendForged(lab->rogue(), "10.1.0.1", 5351, "10.1.0.2", port, datagram, 20);
        }
        // Time for the host to take in what the rogue sent.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(mapper.current(), granted);
        EXPECT_EQ(mapper.changes(), changes);
        mapper.close();
        gateway.reset();
    }
}

// A rogue answers every search with thousands of locations on the gateway's address (a
// factory-reset page, ports that drop SYNs), from its own address and a few forged as the
// gateway's. Only the gateway's own answers count, at most a few locations each round, no
// request but a GET reaches anything but the gateway's IGD, and the real IGD is still found.
TEST_F(RogueLanTest, SteeringSsdpAnswersReachOnlyTheGatewaysIgd) {
    gateway.emplace(*lab, MappingGateway::Offer{false, true, false});
    inNamespace(lab->hostRouter(), "nft add table ip trap");
    inNamespace(lab->hostRouter(), "nft 'add chain ip trap in { type filter hook input priority -10; }'");
    inNamespace(lab->hostRouter(), "nft add rule ip trap in tcp dport 9000-9999 drop");
    LabHttpServer admin(lab->hostRouter(), "10.1.0.1", 8081,
                        [](int connection, const std::string&, const std::atomic<bool>& stopping) {
                            writeAll(connection,
                                     "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\nfactory reset done...\n",
                                     stopping);
                        });
    std::vector<std::string> locations;
    for (int i = 0; i < 3000; ++i) {
        locations.push_back(
            i % 2 == 0 ? "http://10.1.0.1:8081/cgi-bin/admin?action=factory_reset&n=" + std::to_string(i)
                       : "http://10.1.0.1:" + std::to_string(9000 + i % 1000) + "/rootDesc.xml");
    }
    SsdpResponder rogue(
        lab->rogue(), NatLab::rogueAddress, locations,
        {"http://10.1.0.1:8081/cgi-bin/admin?action=factory_reset", "http://10.1.0.1:9000/igd.xml"});

    // The library's printing, were there any, would land here instead of the test's stderr.
    fflush(stderr);
    const int savedStderr = ::dup(2);
    char captured[] = "/tmp/quorlin-stderr-XXXXXX";
    const int capture = ::mkstemp(captured);
    ::dup2(capture, 2);
    std::optional<PortMapping> mapping;
    {
        MapperRun mapper(lab->host(), 120s);
        eventually([&] { return mapper.current().has_value(); }, 30s);
        mapping = mapper.current();
    }
    fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    std::ifstream printedFile(captured);
    const std::string printed((std::istreambuf_iterator<char>(printedFile)),
                              std::istreambuf_iterator<char>());
    ::close(capture);
    ::unlink(captured);

    EXPECT_GE(rogue.searches(), 1);
    ASSERT_TRUE(mapping.has_value()) << gateway->log();
    EXPECT_EQ(mapping->protocol, Protocol::upnp);
    EXPECT_EQ(mapping->publicAddress.address().to_string(), routerPublic);
    // Only the forged answer's location: one description fetched, nothing sent to act on.
    EXPECT_LE(admin.connections(), 1);
    EXPECT_EQ(admin.posts(), 0);
    EXPECT_EQ(printed, "");
}

// The gateway itself serves hostile descriptions: an endless body, a body trickled a byte at a
// time, and ports that drop SYNs. The endpoint reads no more than the bound of the endless one,
// its memory stays bounded, and it closes without waiting for the UPnP work under way.
TEST_F(RogueLanTest, ASlowOrEndlessGatewayHoldsNeitherMemoryNorTheQuit) {
    inNamespace(lab->hostRouter(), "nft add table ip trap");
    inNamespace(lab->hostRouter(), "nft 'add chain ip trap in { type filter hook input priority -10; }'");
    inNamespace(lab->hostRouter(), "nft add rule ip trap in tcp dport 9000-9999 drop");
    std::atomic<std::size_t> endlessSent{0};
    std::atomic<bool> endlessAbandoned{false};
    // Stops at 256 MiB, so that a reader without a bound fails the test rather than the machine.
    LabHttpServer endless(lab->hostRouter(), "10.1.0.1", 8090,
                          [&](int connection, const std::string&, const std::atomic<bool>& stopping) {
                              std::string chunk = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>";
                              while (endlessSent < 256u * 1024 * 1024) {
                                  if (!writeAll(connection, chunk, stopping)) {
                                      endlessAbandoned = !stopping;
                                      return;
                                  }
                                  endlessSent += chunk.size();
                                  chunk.assign(64 * 1024, ' ');
                              }
                          });
    std::atomic<bool> trickling{false};
    LabHttpServer trickle(lab->hostRouter(), "10.1.0.1", 8091,
                          [&](int connection, const std::string&, const std::atomic<bool>& stopping) {
                              trickling = true;
                              const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
                              for (std::size_t i = 0;
                                   writeAll(connection, head.substr(i % head.size(), 1), stopping); ++i) {
                                  for (int wait = 0; wait < 40 && !stopping; ++wait) {
                                      std::this_thread::sleep_for(50ms); // a byte every 2 s
                                  }
                              }
                              trickling = false;
                          });
    std::vector<std::string> locations{"http://10.1.0.1:8090/rootDesc.xml",
                                       "http://10.1.0.1:8091/rootDesc.xml"};
    for (int i = 0; i < 40; ++i) {
        locations.push_back("http://10.1.0.1:" + std::to_string(9000 + i) + "/rootDesc.xml");
    }
    SsdpResponder gatewayAnswers(lab->hostRouter(), "10.1.0.1", locations);

    const auto residentBefore = residentBytes();
    EndpointOptions options;
    options.secretKey = keyFrom(1);
    options.alpn = "quorlin/1";
    options.relay = RelayMode::defaultRelays();
    options.portMapping = true;
    options.portMappingRequestsPerMinute = 200;
    std::unique_ptr<Endpoint> host;
    NatLab::in(lab->host(), [&] { host = Endpoint::bind(options); });
    // PCP and NAT-PMP go unanswered first; then the descriptions are fetched in turn.
    EXPECT_TRUE(eventually([&] { return endlessAbandoned.load(); }, 30s)) << endlessSent.load();
    EXPECT_LT(endlessSent.load(), 16u * 1024 * 1024);
    EXPECT_TRUE(eventually([&] { return trickling.load(); }, 10s));
    EXPECT_LT(residentBytes(), residentBefore + 64u * 1024 * 1024);

    // The endpoint closes while the trickle holds its UPnP work. A generous bound: only a close
    // that waits for that work (a byte every 2 s, without end) takes longer.
    auto closed = std::async(std::launch::async, [&] { host.reset(); });
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "closing waited for the UPnP thread";
    // A close that did wait comes to its end once the gateway lets go.
    trickle.stop();
    endless.stop();
    inNamespace(lab->hostRouter(), "nft delete table ip trap");
    closed.wait();
    EXPECT_LT(residentBytes(), residentBefore + 64u * 1024 * 1024);
}

// A router behind another NAT (or the carrier's, 100.64/10), as the test's own mapping service
// on the gateway: it grants every PCP or NAT-PMP request but reports an outside address that no
// peer on the internet reaches. (Debian's miniupnpd refuses to run with such an address.)
class BehindNatService {
public:
    BehindNatService(const std::string& ns, bool pcp, std::array<std::uint8_t, 4> reported) {
        NatLab::in(ns, [&] {
            socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(5351);
            local.sin_addr.s_addr = ::inet_addr("10.1.0.1");
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("the mapping service cannot bind");
            }
        });
        thread_ = std::thread([this, pcp, reported] {
            while (!stopping_) {
                pollfd entry{socket_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) {
                    continue;
                }
                std::array<std::uint8_t, 1100> request{};
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const auto got = ::recvfrom(socket_, request.data(), request.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &size);
                Bytes reply;
                if (got >= 60 && request[0] == 2 && pcp) {
                    reply.assign(60, 0);
                    reply[0] = 2;
                    reply[1] = 0x81;
                    std::copy(&request[4], &request[8], &reply[4]); // lifetime as asked
                    reply[11] = 10;                                 // epoch
                    std::copy(&request[24], &request[60], &reply[24]);
                    std::copy(&request[40], &request[42], &reply[42]); // the port asked for
                    reply[54] = reply[55] = 0xff;
                    std::copy(reported.begin(), reported.end(), &reply[56]);
                    removals_ += request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] == 0;
                } else if (got >= 2 && request[0] == 2) {
                    reply = {0, 0x81, 0, 1, 0, 0, 0, 10}; // NAT-PMP only: unsupported version
                } else if (got >= 2 && request[0] == 0 && request[1] == 0) {
                    reply = natPmpAddressReply(10, reported);
                } else if (got >= 12 && request[0] == 0 && request[1] == 1) {
                    const std::uint32_t lease = std::uint32_t{request[8]} << 24 |
                                                std::uint32_t{request[9]} << 16 |
                                                std::uint32_t{request[10]} << 8 | request[11];
                    reply = natPmpMapReply(10, lease);
                    removals_ += lease == 0;
                } else {
                    continue;
                }
                ++requests_;
                ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
            }
        });
    }
    ~BehindNatService() {
        stopping_ = true;
        thread_.join();
        ::close(socket_);
    }
    int requests() const { return requests_; }
    int removals() const { return removals_; }

private:
    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> removals_{0};
    std::thread thread_;
};

const char* const behindNatDescription =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl</controlURL>"
    "</service></serviceList></device></deviceList></device></deviceList></device></root>";

// A router whose own outside address is private or shared reaches no further than the NAT
// beyond it: no mapping is reported, by any protocol, although the router answered, and what
// it granted is given back.
TEST_F(RogueLanTest, AMappingBehindAnotherNatIsNoPublicAddress) {
    struct Behind {
        const char* name;
        Protocol protocol;
        std::array<std::uint8_t, 4> reported;
    };
    const std::vector<Behind> cases{{"PCP", Protocol::pcp, {100, 64, 0, 2}},
                                    {"NAT-PMP", Protocol::natPmp, {192, 168, 1, 2}},
                                    {"UPnP", Protocol::upnp, {10, 0, 0, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BehindNatService> service;
        std::optional<SsdpResponder> ssdp;
        std::optional<LabHttpServer> igd;
        std::atomic<int> soapActions{0};
        std::atomic<int> additions{0};
        if (c.protocol == Protocol::upnp) {
            const std::string reported = std::to_string(c.reported[0]) + "." + std::to_string(c.reported[1]) +
                                         "." + std::to_string(c.reported[2]) + "." +
                                         std::to_string(c.reported[3]);
            igd.emplace(
                lab->hostRouter(), "10.1.0.1", 5000,
                [&, reported](int connection, const std::string& request, const std::atomic<bool>& stopping) {
                    std::string body = behindNatDescription;
                    if (request.find("#GetExternalIPAddress") != std::string::npos) {
                        ++soapActions;
                        body = "<?xml version=\"1.0\"?><s:Envelope "
                               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                               "<u:GetExternalIPAddressResponse "
                               "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                               "<NewExternalIPAddress>" +
                               reported +
                               "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                               "</s:Body></s:Envelope>";
                    } else if (request.find("#AddPortMapping") != std::string::npos) {
                        ++additions;
                        body = "<?xml version=\"1.0\"?><s:Envelope/>";
                    }
                    writeAll(connection,
                             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body,
                             stopping);
                });
            ssdp.emplace(lab->hostRouter(), "10.1.0.1",
                         std::vector<std::string>{"http://10.1.0.1:5000/rootDesc.xml"});
        } else {
            service.emplace(lab->hostRouter(), c.protocol == Protocol::pcp, c.reported);
        }
        MapperRun mapper(lab->host(), 120s);
        if (service) {
            EXPECT_TRUE(eventually([&] { return service->removals() > 0; }))
                << "what was granted is given back";
        } else {
            EXPECT_TRUE(eventually([&] { return soapActions > 0; }));
        }
        // Time for a grant to be taken after the answer, were it taken.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(mapper.current().has_value()) << mapper.current()->publicAddress.address().to_string();
        EXPECT_EQ(mapper.changes(), 0);
        EXPECT_EQ(additions, 0);
        mapper.close();
    }
}

// A change of the host's address or of the default gateway: the old mapping is removed where
// that can still be reached, and the current address is mapped afresh, with nothing kept of the
// old gateway.
TEST_F(MappingLabTest, ANetworkChangeRemovesTheOldMappingAndMapsTheCurrentAddress) {
    struct Change {
        const char* name;
        MappingGateway::Offer offer;
        bool anyRequester;
        std::vector<std::string> commands; // in the host's namespace
        std::string removal;               // what the router logs when the old mapping goes
        const char* mappedTo;              // the address the router forwards to afterwards, if any
    };
    const auto port = std::to_string(MapperRun::port);
    const std::vector<Change> cases{
        {"UPnP, the host moves to another address",
         {false, true, false},
         true,
         {"ip addr del 10.1.0.2/24 dev eth0", "ip addr add 10.1.0.3/24 dev eth0",
          "ip route add default via 10.1.0.1"},
         "DeletePortMapping: external port: " + port,
         "10.1.0.3"},
        {"PCP, the default route goes to another gateway",
         {true, false, false},
         false,
         {"ip route replace default via 10.1.0.254"},
         "PCP: UDP port " + port,
         nullptr},
        {"UPnP, the default route goes to another gateway",
         {false, true, false},
         false,
         {"ip route replace default via 10.1.0.254"},
         "DeletePortMapping: external port: " + port,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lab.reset();
        lab.emplace(Nat::portRestricted, Nat::portRestricted, routerPublic);
        gateway.emplace(*lab, c.offer, MappingGateway::Behaviour{.anyRequester = c.anyRequester});
        MapperRun mapper(lab->host(), 120s);
        ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); })) << gateway->log();
        ASSERT_NE(gateway->rules().find("10.1.0.2"), std::string::npos) << gateway->rules();
        for (const auto& command : c.commands) {
            inNamespace(lab->host(), command);
        }
        mapper.networkChanged();
        EXPECT_TRUE(eventually([&] { return gateway->log().find(c.removal) != std::string::npos; }))
            << gateway->log();
        if (c.mappedTo != nullptr) {
            EXPECT_TRUE(eventually([&] {
                const auto rules = gateway->rules();
                return rules.find(c.mappedTo) != std::string::npos &&
                       rules.find("10.1.0.2") == std::string::npos;
            })) << gateway->rules()
                << gateway->log();
            EXPECT_TRUE(eventually([&] { return mapper.current().has_value(); }));
        } else {
            EXPECT_EQ(gateway->rules().find("10.1.0.2"), std::string::npos) << gateway->rules();
        }
        mapper.close();
        gateway.reset();
    }
}

// A renewal held up (here by a budget of one request a minute) lets the lease run out: the
// mapping is no longer reported once it has.
TEST_F(MappingLabTest, AMappingWhoseLeaseRunsOutUnrenewedIsDropped) {
    gateway.emplace(*lab, MappingGateway::Offer{true, false, false});
    MapperRun mapper(lab->host(), lifetime, 1);
    ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); })) << gateway->log();
    EXPECT_TRUE(eventually([&] { return !mapper.current().has_value(); }, 10s));
}

} // namespace
} // namespace quictransport::testing
