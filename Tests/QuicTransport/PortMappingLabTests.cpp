// A host behind a router that maps ports (Debian's miniupnpd offering PCP, NAT-PMP or UPnP IGD)
// and a phone outside it that knows only the host's direct addresses, all in network namespaces
// the tests build and delete themselves (root only; skipped where that cannot be had).
#include "MappingGateway.hpp"
#include "MappingLabSupport.hpp"
#include "NatLab.hpp"
#include "TransportTestSupport.hpp"

#include "QuicTransport/Endpoint.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"
#include "QuorlinCore/Transport/TransportAdvertisedCapabilities.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NatLab::Nat;
using Protocol = PortMapping::Protocol;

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
        if (auto reason = mappingLabUnavailable()) {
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
    bool ruleFor(const std::string& address) const {
        return gateway->rules().find(address) != std::string::npos;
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

// The router's port 5351 taking PCP and NAT-PMP requests and never answering them: each request
// waits out its tries, and is counted.
class SilentMappingPort {
public:
    explicit SilentMappingPort(const std::string& ns)
        : service_(ns, "10.1.0.1", 5351, [this](const LabDatagram&) { ++requests_; }) {}
    int requests() const { return requests_; }

private:
    std::atomic<int> requests_{0};
    LabUdpService service_; // last: its thread ends before what it touches goes
};

// A PCP service of the test's own on the host's router that grants every mapping asked for, at
// the router's public address, and counts the mappings asked for (removals aside).
class GrantingPcpService {
public:
    explicit GrantingPcpService(const std::string& ns)
        : service_(ns, "10.1.0.1", 5351, [this](const LabDatagram& datagram) {
              const auto& request = datagram.bytes;
              if (request.size() < 60 || request[0] != 2 || request[1] != 1) {
                  return;
              }
              const bool removal = request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] == 0;
              mappings_ += removal ? 0 : 1;
              Bytes reply(60, 0);
              reply[0] = 2;
              reply[1] = 0x81;
              // The lifetime asked for; epoch 10.
              std::copy(request.begin() + 4, request.begin() + 8, reply.begin() + 4);
              reply[11] = 10;
              std::copy(request.begin() + 24, request.begin() + 60, reply.begin() + 24);
              std::copy(request.begin() + 40, request.begin() + 42, reply.begin() + 42); // the port asked for
              reply[54] = reply[55] = 0xff;
              const std::array<std::uint8_t, 4> external{20, 0, 0, 2}; // routerPublic
              std::copy(external.begin(), external.end(), reply.begin() + 56);
              datagram.answer(reply);
          }) {}
    int mappings() const { return mappings_; }

private:
    std::atomic<int> mappings_{0};
    LabUdpService service_; // last: its thread ends before what it touches goes
};

// A gateway's UPnP service of the test's own on the host's router (10.1.0.1:5000), announced by
// SSDP at `paths`: its root description at /rootDesc.xml, a page that is no description at any
// other path, and a WAN IP connection service that maps for anyone and behaves as told.
class StandInGateway {
public:
    // Where the description lists a WAN PPP connection service that is not connected, as a
    // router for either a DSL or a cable uplink does on cable: it has no outside address, and
    // refuses to map (501).
    enum class Ppp { none, first, second };
    struct Behaviour {
        // How long the answer to DeletePortMapping is held (less where the host gives up first).
        std::chrono::milliseconds holdRemoval{0};
        // Takes only permanent leases (725 to any other) and leaves a request for one unanswered.
        bool permanentLeaseUnanswered = false;
        Ppp ppp = Ppp::none;
    };

    StandInGateway(const NatLab& lab, Behaviour behaviour,
                   const std::vector<std::string>& paths = {"/rootDesc.xml"})
        : behaviour_(behaviour),
          server_(lab.hostRouter(), "10.1.0.1", 5000,
                  [this](int connection, const std::string& request, const std::atomic<bool>& stopping) {
                      answer(connection, request, stopping);
                  }),
          ssdp_(lab.hostRouter(), "10.1.0.1", locations(paths)) {}

    // The internal client of each mapping granted, in turn.
    std::vector<std::string> mappedClients() const {
        std::lock_guard lock(mutex_);
        return mapped_;
    }
    int removals() const { return removals_; }
    // SOAP requests to the PPP service.
    int pppRequests() const { return pppRequests_; }
    // Answers to DeletePortMapping sent, after their hold.
    int removalsAnswered() const { return removalsAnswered_; }
    int connections() const { return server_.connections(); }
    int searches() const { return ssdp_.searches(); }

private:
    static std::vector<std::string> locations(const std::vector<std::string>& paths) {
        std::vector<std::string> result;
        for (const auto& path : paths) {
            result.push_back("http://10.1.0.1:5000" + path);
        }
        return result;
    }

    static std::string element(const std::string& text, const std::string& name) {
        const auto start = text.find("<" + name + ">");
        const auto end = text.find("</" + name + ">");
        if (start == std::string::npos || end == std::string::npos || end < start) {
            return {};
        }
        return text.substr(start + name.size() + 2, end - start - name.size() - 2);
    }

    static void reply(int connection, const char* status, const std::string& body,
                      const std::atomic<bool>& stopping) {
        writeAll(connection,
                 std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     body,
                 stopping);
    }

    // Waits up to `hold`, less when the host closes the connection first.
    static void hold(int connection, std::chrono::milliseconds hold, const std::atomic<bool>& stopping) {
        const auto until = std::chrono::steady_clock::now() + hold;
        while (!stopping && std::chrono::steady_clock::now() < until) {
            pollfd entry{connection, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) {
                char byte = 0;
                if (::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    void answer(int connection, std::string request, const std::atomic<bool>& stopping) {
        // A SOAP body may come after the first read.
        for (int wait = 0; request.rfind("POST", 0) == 0 &&
                           request.find("</s:Envelope>") == std::string::npos && wait < 40 && !stopping;
             ++wait) {
            pollfd entry{connection, POLLIN, 0};
            std::array<char, 2048> more{};
            if (::poll(&entry, 1, 50) > 0) {
                const auto got = ::recv(connection, more.data(), more.size(), 0);
                if (got <= 0) {
                    return;
                }
                request.append(more.data(), static_cast<std::size_t>(got));
            }
        }
        const std::string envelope = "<?xml version=\"1.0\"?><s:Envelope "
                                     "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
        const std::string service = wanIpService;
        const auto fault = [&](const char* code) {
            return envelope +
                   "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                   "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                   code + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
        };
        if (request.rfind("GET /rootDesc.xml ", 0) == 0) {
            std::vector<LabService> services{{wanIpService, "/ctl/IPConn"}};
            if (behaviour_.ppp != Ppp::none) {
                services.insert(behaviour_.ppp == Ppp::first ? services.begin() : services.end(),
                                {wanPppService, "/ctl/PPPConn"});
            }
            reply(connection, "200 OK", gatewayDescription(services), stopping);
        } else if (request.rfind("POST /ctl/PPPConn ", 0) == 0) {
            ++pppRequests_;
            if (request.find("#GetExternalIPAddress") != std::string::npos) {
                reply(connection, "200 OK",
                      envelope + "<u:GetExternalIPAddressResponse xmlns:u=\"" + wanPppService +
                          "\"><NewExternalIPAddress></NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                          "</s:Body></s:Envelope>",
                      stopping);
            } else {
                reply(connection, "500 Internal Server Error", fault("501"), stopping);
            }
        } else if (request.rfind("GET ", 0) == 0) {
            reply(connection, "200 OK", "<html>the router's own page</html>", stopping);
        } else if (request.find("#GetExternalIPAddress") != std::string::npos) {
            reply(connection, "200 OK",
                  envelope + "<u:GetExternalIPAddressResponse xmlns:u=\"" + service +
                      "\"><NewExternalIPAddress>" + routerPublic +
                      "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
                  stopping);
        } else if (request.find("#AddPortMapping") != std::string::npos) {
            if (behaviour_.permanentLeaseUnanswered) {
                if (element(request, "NewLeaseDuration") != "0") {
                    reply(connection, "500 Internal Server Error", fault("725"), stopping);
                } else {
                    hold(connection, std::chrono::seconds(30), stopping);
                }
                return;
            }
            {
                std::lock_guard lock(mutex_);
                mapped_.push_back(element(request, "NewInternalClient"));
            }
            reply(connection, "200 OK",
                  envelope + "<u:AddPortMappingResponse xmlns:u=\"" + service + "\"/></s:Body></s:Envelope>",
                  stopping);
        } else if (request.find("#DeletePortMapping") != std::string::npos) {
            ++removals_;
            hold(connection, behaviour_.holdRemoval, stopping);
            reply(connection, "200 OK",
                  envelope + "<u:DeletePortMappingResponse xmlns:u=\"" + service +
                      "\"/></s:Body></s:Envelope>",
                  stopping);
            ++removalsAnswered_;
        }
    }

    const Behaviour behaviour_;
    mutable std::mutex mutex_;
    std::vector<std::string> mapped_;
    std::atomic<int> removals_{0};
    std::atomic<int> pppRequests_{0};
    std::atomic<int> removalsAnswered_{0};
    LabHttpServer server_;
    SsdpResponder ssdp_;
};

// The most common home router offers UPnP alone and refuses PCP and NAT-PMP: with the default
// budget, the first pass still goes on to UPnP at once, rather than once the minute that PCP and
// NAT-PMP began has passed.
TEST_F(MappingLabTest, ARouterOfferingOnlyUpnpIsMappedOnTheFirstPassWithTheDefaultBudget) {
    gateway.emplace(*lab, MappingGateway::Offer{false, true, false});
    const auto started = std::chrono::steady_clock::now();
    MapperRun mapper(lab->host(), 120s, detail::PortMapper::Settings{}.requestsPerMinute);
    // A bound on a hang, half the budget's minute: a round held for the minute comes after it.
    ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); }, 30s)) << gateway->log();
    std::printf("mapped %lld ms after the start\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    EXPECT_EQ(mapper.current()->protocol, Protocol::upnp);
    EXPECT_TRUE(ruleFor("10.1.0.2")) << gateway->rules();
}

// A move while a UPnP mapping is held: the old mapping's removal runs first, held by the gateway
// for 1.5 s, or for the whole of its fetch time as where the old gateway is out of reach. The
// new pass has come to UPnP meanwhile and waits for it; once it ends, the new address is mapped.
TEST_F(MappingLabTest, AfterAMoveTheNewAddressIsMappedOnceTheOldMappingsRemovalEnds) {
    for (const auto held : {1500ms, 5000ms}) {
        SCOPED_TRACE(std::to_string(held.count()) + " ms");
        lab.reset();
        lab.emplace(Nat::portRestricted, Nat::portRestricted, routerPublic);
        StandInGateway igd(*lab, {.holdRemoval = held});
        MapperRun mapper(lab->host(), 120s);
        ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); }));
        ASSERT_EQ(igd.mappedClients(), std::vector<std::string>{"10.1.0.2"});
        inNamespace(lab->host(), "ip addr del 10.1.0.2/24 dev eth0");
        inNamespace(lab->host(), "ip addr add 10.1.0.3/24 dev eth0");
        inNamespace(lab->host(), "ip route add default via 10.1.0.1");
        const auto moved = std::chrono::steady_clock::now();
        mapper.networkChanged();
        // A bound on a hang: a pass that the removal's end decided would wait for its retry, 10 minutes.
        EXPECT_TRUE(eventually(
            [&] {
                const auto clients = igd.mappedClients();
                return mapper.current().has_value() && mapper.current()->protocol == Protocol::upnp &&
                       clients.size() == 2 && clients.back() == "10.1.0.3";
            },
            30s));
        std::printf("mapped %lld ms after the move\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - moved)
                                               .count()));
        EXPECT_EQ(igd.removals(), 1);
        mapper.close();
    }
}

// The same move to where the router now grants PCP: the new pass is granted by PCP while the old
// UPnP mapping's removal is still held, and the removal's end leaves that grant alone.
TEST_F(MappingLabTest, AfterAMoveTheOldMappingsRemovalLeavesTheNewPassesPcpGrantAlone) {
    StandInGateway igd(*lab, {.holdRemoval = 1500ms});
    MapperRun mapper(lab->host(), 120s);
    ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); }));
    ASSERT_EQ(mapper.current()->protocol, Protocol::upnp);
    GrantingPcpService pcp(lab->hostRouter());
    inNamespace(lab->host(), "ip addr del 10.1.0.2/24 dev eth0");
    inNamespace(lab->host(), "ip addr add 10.1.0.3/24 dev eth0");
    inNamespace(lab->host(), "ip route add default via 10.1.0.1");
    mapper.networkChanged();
    ASSERT_TRUE(eventually([&] {
        const auto current = mapper.current();
        return current.has_value() && current->protocol == Protocol::pcp;
    }));
    const auto changes = mapper.changes();
    ASSERT_TRUE(eventually([&] { return igd.removalsAnswered() > 0; }));
    // Time for the host to take in the removal's end.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pcp.mappings(), 1) << "the grant was dropped and asked for again";
    EXPECT_EQ(mapper.changes(), changes);
    ASSERT_TRUE(mapper.current().has_value());
    EXPECT_EQ(mapper.current()->protocol, Protocol::pcp);
}

// The most a UPnP round sends: three locations, only the last of them a gateway's description,
// and a gateway that takes only permanent leases but leaves the request for one unanswered,
// behind an unconnected PPP service listed first or with none. The round still removes what that
// request may have made (a mapping that would never run out), and the budget charges the round
// all it sent: with a budget of one such pass a minute, a pass tried again a second after the
// round failed waits, and the router hears no more than the budget.
TEST_F(MappingLabTest, TheBudgetChargesAUpnpRoundAllItSends) {
    struct Round {
        StandInGateway::Ppp ppp;
        int connections;
        const char* what;
    };
    for (const auto& round : {Round{StandInGateway::Ppp::none, 7,
                                    "3 descriptions, GetExternalIPAddress, AddPortMapping twice, "
                                    "the removal"},
                              Round{StandInGateway::Ppp::first, 8,
                                    "3 descriptions, GetExternalIPAddress of each service, "
                                    "AddPortMapping twice, the removal"}}) {
        SCOPED_TRACE(round.what);
        lab.reset();
        lab.emplace(Nat::portRestricted, Nat::portRestricted, routerPublic);
        SilentMappingPort silent(lab->hostRouter());
        StandInGateway igd(*lab, {.permanentLeaseUnanswered = true, .ppp = round.ppp},
                           {"/a.xml", "/b.xml", "/rootDesc.xml"});
        // PCP's two tries, NAT-PMP's two tries of two requests, the search and the round's
        // connections.
        const int onePass = 2 + 4 + 1 + round.connections;
        MapperRun mapper(lab->host(), 120s, static_cast<std::size_t>(onePass), 1s);
        ASSERT_TRUE(eventually([&] { return igd.removals() > 0; }, 30s)) << igd.connections();
        EXPECT_EQ(igd.connections(), round.connections) << round.what;
        EXPECT_EQ(igd.pppRequests(), round.ppp == StandInGateway::Ppp::first ? 1 : 0);
        // A bound on a hang, well inside the budget's minute: the next pass's first request goes
        // out only once that minute has passed.
        eventually([&] { return silent.requests() > 6; }, 10s);
        EXPECT_LE(silent.requests() + igd.searches() + igd.connections(), onePass);
        EXPECT_FALSE(mapper.current().has_value());
        mapper.close();
    }
}

// A router for either a DSL or a cable uplink lists a WAN PPP and a WAN IP connection service;
// on cable only the IP one is connected. Listed first, the PPP one is asked for its outside
// address, has none, and the port is mapped through the IP service; listed second, it is never
// asked. A renewal goes to the service that holds the mapping.
TEST_F(MappingLabTest, ARouterListingAnUnconnectedPppServiceFirstIsMappedThroughItsIpService) {
    for (const auto ppp : {StandInGateway::Ppp::first, StandInGateway::Ppp::second}) {
        const bool first = ppp == StandInGateway::Ppp::first;
        SCOPED_TRACE(first ? "PPP first" : "PPP second");
        lab.reset();
        lab.emplace(Nat::portRestricted, Nat::portRestricted, routerPublic);
        StandInGateway igd(*lab, {.ppp = ppp});
        MapperRun mapper(lab->host(), 4s);
        ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); }, 30s)) << igd.connections();
        EXPECT_EQ(mapper.current()->protocol, Protocol::upnp);
        EXPECT_EQ(mapper.current()->publicAddress.address().to_string(), routerPublic);
        EXPECT_EQ(igd.mappedClients(), std::vector<std::string>{"10.1.0.2"});
        EXPECT_EQ(igd.pppRequests(), first ? 1 : 0);
        // Renewed halfway through the 4 s lease.
        ASSERT_TRUE(eventually([&] { return igd.mappedClients().size() >= 2; }, 20s));
        EXPECT_TRUE(mapper.current().has_value());
        EXPECT_EQ(igd.pppRequests(), first ? 1 : 0);
        mapper.close();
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
