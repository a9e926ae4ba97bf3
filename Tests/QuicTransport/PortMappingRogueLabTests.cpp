// A rogue machine on the host's LAN, and a gateway that is slow, endless or behind another NAT:
// the port mapper takes only what it can trust from them and bounds what they cost. All in
// network namespaces the tests build and delete themselves (root only; skipped elsewhere).
#include "MappingGateway.hpp"
#include "MappingLabSupport.hpp"
#include "NatLab.hpp"
#include "TransportTestSupport.hpp"

#include "QuicTransport/Endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iterator>
#include <optional>

namespace quictransport::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NatLab::Nat;
using Protocol = PortMapping::Protocol;

// The host's LAN with a third machine on it that wants to steer the mapping.
class RogueLanTest : public TransportTest {
protected:
    void SetUp() override {
        if (auto reason = mappingLabUnavailable()) {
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
    BehindNatService(const std::string& ns, bool pcp, std::array<std::uint8_t, 4> reported)
        : service_(ns, "10.1.0.1", 5351, [this, pcp, reported](const LabDatagram& datagram) {
              const auto& request = datagram.bytes;
              const auto got = request.size();
              Bytes reply;
              if (got >= 60 && request[0] == 2 && pcp) {
                  reply.assign(60, 0);
                  reply[0] = 2;
                  reply[1] = 0x81;
                  std::copy(request.begin() + 4, request.begin() + 8, reply.begin() + 4); // lifetime as asked
                  reply[11] = 10;                                                         // epoch
                  std::copy(request.begin() + 24, request.begin() + 60, reply.begin() + 24);
                  std::copy(request.begin() + 40, request.begin() + 42,
                            reply.begin() + 42); // the port asked for
                  reply[54] = reply[55] = 0xff;
                  std::copy(reported.begin(), reported.end(), reply.begin() + 56);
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
                  return;
              }
              ++requests_;
              datagram.answer(reply);
          }) {}
    int requests() const { return requests_; }
    int removals() const { return removals_; }

private:
    std::atomic<int> requests_{0};
    std::atomic<int> removals_{0};
    LabUdpService service_; // last: its thread ends before what it touches goes
};

// A gateway's UPnP service of the test's own on the host's router (10.1.0.1:5000, described at
// /rootDesc.xml): it reports `external` as its outside address and grants every mapping asked.
class StandInIgd {
public:
    StandInIgd(NatLab& lab, std::string external)
        : server_(lab.hostRouter(), "10.1.0.1", 5000,
                  [this, external = std::move(external)](int connection, const std::string& request,
                                                         const std::atomic<bool>& stopping) {
                      std::string body = gatewayDescription("/ctl");
                      if (request.find("#GetExternalIPAddress") != std::string::npos) {
                          ++addressQueries_;
                          body = "<?xml version=\"1.0\"?><s:Envelope "
                                 "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                                 "<u:GetExternalIPAddressResponse "
                                 "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                                 "<NewExternalIPAddress>" +
                                 external +
                                 "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                                 "</s:Body></s:Envelope>";
                      } else if (request.find("#AddPortMapping") != std::string::npos) {
                          ++additions_;
                          body = "<?xml version=\"1.0\"?><s:Envelope "
                                 "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                                 "<u:AddPortMappingResponse "
                                 "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>"
                                 "</s:Body></s:Envelope>";
                      }
                      writeAll(connection,
                               "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                               "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                               stopping);
                  }) {}
    static constexpr const char* location = "http://10.1.0.1:5000/rootDesc.xml";
    int addressQueries() const { return addressQueries_; }
    int additions() const { return additions_; }

private:
    std::atomic<int> addressQueries_{0};
    std::atomic<int> additions_{0};
    LabHttpServer server_;
};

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
        std::optional<StandInIgd> igd;
        if (c.protocol == Protocol::upnp) {
            igd.emplace(*lab, std::to_string(c.reported[0]) + "." + std::to_string(c.reported[1]) + "." +
                                  std::to_string(c.reported[2]) + "." + std::to_string(c.reported[3]));
            ssdp.emplace(lab->hostRouter(), "10.1.0.1", std::vector<std::string>{StandInIgd::location});
        } else {
            service.emplace(lab->hostRouter(), c.protocol == Protocol::pcp, c.reported);
        }
        MapperRun mapper(lab->host(), 120s);
        if (service) {
            EXPECT_TRUE(eventually([&] { return service->removals() > 0; }))
                << "what was granted is given back";
        } else {
            EXPECT_TRUE(eventually([&] { return igd->addressQueries() > 0; }));
        }
        // Time for a grant to be taken after the answer, were it taken.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(mapper.current().has_value()) << mapper.current()->publicAddress.address().to_string();
        EXPECT_EQ(mapper.changes(), 0);
        EXPECT_EQ(igd ? igd->additions() : 0, 0);
        mapper.close();
    }
}

// A router page that echoes its query (a search page) on the gateway, and a rogue that forges,
// as the gateway's, a location on that page whose query holds a small description naming a
// control URL of its choosing on the gateway: nothing is sent there to act on, and the gateway's
// own IGD, answering the search a little later, is found and maps the port.
TEST_F(RogueLanTest, APageThatEchoesItsQueryIsNoDescription) {
    StandInIgd igd(*lab, routerPublic);
    LabHttpServer echo(lab->hostRouter(), "10.1.0.1", 8081,
                       [&](int connection, const std::string& request, const std::atomic<bool>& stopping) {
                           const auto query = request.find("?q=");
                           const auto echoed = query == std::string::npos
                                                   ? std::string()
                                                   : percentDecoded(request.substr(
                                                         query + 3, request.find(' ', query) - query - 3));
                           const auto body = "<html><body>No results for " + echoed + "</body></html>";
                           writeAll(connection,
                                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body,
                                    stopping);
                       });
    const auto query = percentEncoded(gatewayDescription("/cgi-bin/reboot"));
    SsdpResponder rogue(lab->rogue(), NatLab::rogueAddress, {}, {"http://10.1.0.1:8081/search?q=" + query});
    SsdpResponder gatewayAnswers(lab->hostRouter(), "10.1.0.1", {StandInIgd::location}, {}, 300ms);

    MapperRun mapper(lab->host(), 120s);
    ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); }, 30s));
    EXPECT_EQ(mapper.current()->protocol, Protocol::upnp);
    EXPECT_GE(rogue.searches(), 1);
    EXPECT_EQ(echo.posts(), 0);
    EXPECT_EQ(echo.connections(), 0) << "a location with a query was fetched";
}

// A gateway may hold its answer to the search for as long as the search allows (MX, a second):
// one that answers only then is still found and maps the port.
TEST_F(RogueLanTest, AGatewayThatHoldsItsSearchAnswerAsLongAsAllowedIsFound) {
    StandInIgd igd(*lab, routerPublic);
    SsdpResponder ssdp(lab->hostRouter(), "10.1.0.1", {StandInIgd::location}, {}, 1s);
    MapperRun mapper(lab->host(), 120s);
    ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); }, 30s));
    EXPECT_EQ(mapper.current()->protocol, Protocol::upnp);
    EXPECT_EQ(mapper.current()->publicAddress.address().to_string(), routerPublic);
    EXPECT_EQ(ssdp.searches(), 1);
    EXPECT_EQ(igd.additions(), 1);
}

} // namespace
} // namespace quictransport::testing
