// The port mapping messages (PCP, NAT-PMP) against their wire layout, and the timing of renewals
// and of the request budget.
#include "QuicTransport/detail/mapping/PortMapper.hpp"
#include "QuicTransport/detail/mapping/PortMappingMessages.hpp"
#include "QuicTransport/detail/mapping/UpnpClient.hpp"
#include "TcpServing.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace quictransport::detail {
namespace {

using namespace std::chrono_literals;
namespace pm = portmap;
using quictransport::testing::LoopbackTcpServer;
using quictransport::testing::writeAll;
using Bytes = std::vector<std::uint8_t>;

// The nonce used by the request builders and by the canned reply below; a parsed reply must return
// it unchanged from offset 24.
const pm::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PortMappingMessagesTest, APcpMapRequestNamesTheClientThePortAndTheNonce) {
    const auto request = pm::pcpMapRequest(boost::asio::ip::make_address("10.1.0.2"), 61234, 7200, nonce);
    // The 60 bytes are a 24-byte header ending in the client address in IPv4-mapped IPv6 form,
    // then the nonce, protocol 17 with three zero bytes, the internal and suggested ports, and an
    // all-zero suggested address in mapped form. 61234 is 0xef32 and 7200 is 0x1c20.
    const Bytes expected{
        2,  1, 0, 0, 0,    0,    0x1c, 0x20,                                  // version, MAP, lifetime
        0,  0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 10, 1, 0, 2,  // client ::ffff:10.1.0.2
        1,  2, 3, 4, 5,    6,    7,    8,    9, 10, 11,   12,                 // nonce
        17, 0, 0, 0, 0xef, 0x32, 0xef, 0x32,                                  // UDP, internal, suggested
        0,  0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 0,  0, 0, 0}; // any IPv4 address
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
    // Lifetime 0 removes the mapping and suggests no port.
    const auto removal = pm::pcpMapRequest(boost::asio::ip::make_address("10.1.0.2"), 61234, 0, nonce);
    // Bytes 4 to 8 hold the lifetime, so a removal carries four zeros there.
    EXPECT_EQ(Bytes(removal.begin() + 4, removal.begin() + 8), Bytes(4, 0));
    // Bytes 42 and 43 hold the suggested external port, which is zero for a removal.
    EXPECT_EQ(Bytes(removal.begin() + 42, removal.begin() + 44), Bytes(2, 0));
}

Bytes pcpReply(std::uint8_t result) {
    Bytes reply(60, 0);
    reply[0] = 2;
    reply[1] = 0x81;
    reply[3] = result;
    reply[7] = 120; // lifetime
    reply[11] = 9;  // epoch
    std::copy(nonce.begin(), nonce.end(), reply.begin() + 24);
    reply[36] = 17;
    reply[40] = 0xef;
    reply[41] = 0x32;
    reply[42] = 0xee;
    reply[43] = 0x01;
    const Bytes external{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 20, 0, 0, 2};
    std::copy(external.begin(), external.end(), reply.begin() + 44);
    return reply;
}

TEST(PortMappingMessagesTest, APcpReplyGivesTheAssignedAddressAndLifetime) {
    const auto parsed = pm::parsePcpMapReply(pcpReply(0));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->result, 0);
    EXPECT_EQ(parsed->lifetime, 120u);
    EXPECT_EQ(parsed->epoch, 9u);
    EXPECT_EQ(parsed->nonce, nonce);
    EXPECT_EQ(parsed->internalPort, 61234);
    EXPECT_EQ(parsed->externalPort, 0xee01);
    EXPECT_EQ(parsed->externalAddress, boost::asio::ip::make_address("20.0.0.2"));
    // A nonzero result still parses, so the caller, not the parser, decides what a refusal means.
    EXPECT_EQ(pm::parsePcpMapReply(pcpReply(2))->result, 2); // NOT_AUTHORIZED is passed on
}

TEST(PortMappingMessagesTest, WhatIsNotAPcpMapReplyIsIgnored) {
    auto request = pm::pcpMapRequest(boost::asio::ip::make_address("10.1.0.2"), 1, 1, nonce);
    // Each case departs from a good reply in one way only, so each rejection rule is exercised on
    // its own.
    const std::vector<Bytes> cases{
        {}, // empty
        [] {
            // 59 bytes, one short of the fixed 60.
            auto b = pcpReply(0);
            b.pop_back();
            return b;
        }(),                                   // one byte short
        Bytes(request.begin(), request.end()), // a request, not a reply
        [] {
            auto b = pcpReply(0);
            b[0] = 1;
            return b;
        }(), // another version
        [] {
            auto b = pcpReply(0);
            // 0x82 is the response bit over opcode 2, which is not MAP.
            b[1] = 0x82;
            return b;
        }(), // PEER, not MAP
    };
    for (const auto& datagram : cases) {
        // The size is printed so a failure shows which case slipped through.
        EXPECT_FALSE(pm::parsePcpMapReply(datagram).has_value()) << datagram.size();
    }
}

// A NAT-PMP server answering a PCP request replies with version 0, 0x81 and result 1 (unsupported
// version) in bytes 2 and 3. Result 0 is no refusal. The PCP reply with result 1 fails because its
// version byte is 2, and two bytes are too short to hold a result.
TEST(PortMappingMessagesTest, ANatPmpServerRefusingPcpIsRecognised) {
    EXPECT_TRUE(pm::isNatPmpVersionRefusal(Bytes{0, 0x81, 0, 1, 0, 0, 0, 5}));
    EXPECT_FALSE(pm::isNatPmpVersionRefusal(Bytes{0, 0x81, 0, 0, 0, 0, 0, 5})); // success
    EXPECT_FALSE(pm::isNatPmpVersionRefusal(pcpReply(1)));
    EXPECT_FALSE(pm::isNatPmpVersionRefusal(Bytes{0, 0x81}));
}

TEST(PortMappingMessagesTest, NatPmpRequestsAndRepliesFollowTheirLayout) {
    const auto address = pm::natPmpAddressRequest();
    // The address request is version 0 with opcode 0 and nothing else.
    EXPECT_EQ(Bytes(address.begin(), address.end()), (Bytes{0, 0}));
    const auto map = pm::natPmpMapRequest(61234, 61234, 3600);
    // Opcode 1 maps UDP, then two zero bytes, internal port 0xef32, suggested external port
    // 0xef32, and lifetime 3600 as 0x00000e10.
    EXPECT_EQ(Bytes(map.begin(), map.end()), (Bytes{0, 1, 0, 0, 0xef, 0x32, 0xef, 0x32, 0, 0, 0x0e, 0x10}));

    // Opcode 128 is the address reply. Epoch bytes 00 00 01 00 read big-endian as 256, and the
    // public address follows at 8 to 12.
    const auto publicReply = pm::parseNatPmpAddressReply(Bytes{0, 128, 0, 0, 0, 0, 1, 0, 20, 0, 0, 2});
    ASSERT_TRUE(publicReply.has_value());
    EXPECT_EQ(publicReply->result, 0);
    EXPECT_EQ(publicReply->epoch, 256u);
    EXPECT_EQ(publicReply->publicAddress.to_string(), "20.0.0.2");

    const auto mapReply =
        pm::parseNatPmpMapReply(Bytes{0, 129, 0, 3, 0, 0, 0, 7, 0xef, 0x32, 0xee, 0x01, 0, 0, 0, 60});
    ASSERT_TRUE(mapReply.has_value());
    EXPECT_EQ(mapReply->result, 3); // network failure is passed on
    EXPECT_EQ(mapReply->internalPort, 61234);
    EXPECT_EQ(mapReply->externalPort, 0xee01);
    EXPECT_EQ(mapReply->lifetime, 60u);

    // Replies of the other kind, short ones and requests are not taken.
    EXPECT_FALSE(pm::parseNatPmpAddressReply(Bytes{0, 129, 0, 0, 0, 0, 1, 0, 20, 0, 0, 2}).has_value());
    // Four bytes stop before the ports and lifetime.
    EXPECT_FALSE(pm::parseNatPmpMapReply(Bytes{0, 129, 0, 0}).has_value());
    // The request's opcode 1 lacks the 128 response offset, so it is not a reply.
    EXPECT_FALSE(pm::parseNatPmpMapReply(Bytes(map.begin(), map.end())).has_value());
}

TEST(PortMappingTimingTest, AMappingIsRenewedHalfwayThroughTheShorterOfGrantedAndAskedButNotInAHurry) {
    struct Case {
        std::chrono::seconds granted;
        std::chrono::seconds asked;
        std::chrono::milliseconds expected;
    };
    // Traced: 7200 granted and asked gives half of 7200, which is 3600. 3 s gives 1.5 s. 1 s would
    // give 0.5 s but is raised to a 1 s floor, and so is 0 s. A huge grant is cut to the 7200
    // asked before halving. 86400 granted against 120 asked gives 60 s.
    const std::vector<Case> cases{{7200s, 7200s, 3600s},
                                  {3s, 7200s, 1500ms},
                                  {1s, 7200s, 1s},
                                  {0s, 7200s, 1s},
                                  // A router granting more than asked (up to 68 years) is not
                                  // left alone for that long.
                                  {std::chrono::seconds{0xffffffff}, 7200s, 3600s},
                                  {86400s, 120s, 60s}};
    for (const auto& c : cases) {
        EXPECT_EQ(renewalDelay(c.granted, c.asked), c.expected)
            << c.granted.count() << " " << c.asked.count();
    }
}

TEST(PortMappingTimingTest, ANatPmpEpochMustGoOnWithTheClock) {
    struct Case {
        std::uint32_t earlier;
        std::chrono::seconds elapsed;
        std::uint32_t now;
        bool fits;
    };
    // An epoch is expected to read earlier plus elapsed. The cases show a window around it. Above,
    // only 2 s is allowed: 102 fits, 103 not. Below, an eighth of the elapsed time plus 2 s is
    // allowed: with 80 s it is 180 less 10 less 2, so 170 fits and 167 not. A fall to 3 or a jump
    // to 1,000,000 fails.
    const std::vector<Case> cases{
        {100, 0s, 100, true},      {100, 0s, 102, true},       {100, 0s, 103, false},  // a little ahead only
        {100, 80s, 180, true},     {100, 80s, 170, true},      {100, 80s, 167, false}, // an eighth and 2 s
        {100, 80s, 193, false},    {5000, 10s, 3, false},                              // restarted router
        {0, 0s, 1'000'000, false}, {7, 1s, 0xffffffff, false}, // guessed by a stranger
    };
    for (const auto& c : cases) {
        EXPECT_EQ(epochFits(c.earlier, c.elapsed, c.now), c.fits)
            << c.earlier << " +" << c.elapsed.count() << "s -> " << c.now;
    }
}

TEST(PortMappingAddressTest, OnlyAnAddressTheInternetReachesCountsAsPublic) {
    const std::vector<std::pair<const char*, bool>> cases{
        {"20.0.0.2", true},     {"8.8.8.8", true},          {"100.63.255.255", true},
        {"100.128.0.0", true},  {"172.32.0.1", true},       {"223.255.255.254", true},
        {"10.1.2.3", false},    {"172.16.0.1", false},      {"172.31.255.255", false},
        {"192.168.1.1", false}, {"100.64.0.1", false},      {"100.127.255.254", false},
        {"127.0.0.1", false},   {"169.254.10.10", false},   {"0.0.0.0", false},
        {"0.1.2.3", false},     {"192.0.2.1", false},       {"198.18.0.1", false},
        {"224.0.0.1", false},   {"255.255.255.255", false}, {"240.0.0.1", false}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isPublicAddress(boost::asio::ip::make_address_v4(text)), expected) << text;
    }
}

TEST(PortMappingTimingTest, TheBudgetLetsNoMoreThanItsRequestsIntoAnyMinute) {
    // Three requests per sliding 60 s window. With 2 spent at 0 s and 1 at 10 s, at 20 s one or
    // two more wait for the pair at 0 s to leave at 60 s, which is 40 s. Three more also wait for
    // the one at 10 s, leaving at 70 s, which is 50 s.
    RequestBudget budget(3);
    const RequestBudget::Clock::time_point start{};
    EXPECT_EQ(budget.wait(start, 2), RequestBudget::Clock::duration::zero());
    budget.spend(start, 2);
    budget.spend(start + 10s);
    // Full: the next waits until the first has left the window, two until the second has too.
    EXPECT_EQ(budget.wait(start + 20s), 40s);
    EXPECT_EQ(budget.wait(start + 20s, 2), 40s);
    EXPECT_EQ(budget.wait(start + 20s, 3), 50s);
    // At 60 s the two spent at 0 s have already left, so a request spent exactly 60 s ago no
    // longer counts.
    EXPECT_EQ(budget.wait(start + 60s), RequestBudget::Clock::duration::zero());
    budget.spend(start + 60s);
    EXPECT_EQ(budget.wait(start + 61s), RequestBudget::Clock::duration::zero());
    budget.spend(start + 61s);
    // The window now holds 10 s, 60 s and 61 s, so the next waits until 10 s leaves at 70 s, which
    // is 8 s from 62 s.
    EXPECT_EQ(budget.wait(start + 62s), 8s);
}

TEST(PortMappingTimingTest, AFirstPassMayFillTheMinuteFurtherButWhatFollowsItKeepsToTheBudget) {
    // 10 a minute for ordinary requests, 15 for a first pass. quiet holds while nothing is left in
    // the window: it is true before any spend and again at 61 s, once the spends at 0 s and 1 s
    // have both aged out.
    RequestBudget budget(10, 15);
    const RequestBudget::Clock::time_point start{};
    EXPECT_TRUE(budget.quiet(start));
    // PCP and NAT-PMP, then a UPnP round: more than the minute's 10, all at once.
    budget.spend(start, 6);
    // 6 already spent plus 8 makes 14, within the first-pass figure of 15, so there is no wait.
    EXPECT_EQ(budget.wait(start + 1s, 8, true), RequestBudget::Clock::duration::zero());
    budget.spend(start + 1s, 8);
    EXPECT_FALSE(budget.quiet(start + 1s));
    // Anything else (a renewal, a pass after a refused renewal) waits until the minute holds
    // fewer than 10 again; even another first pass may not pass 15 in a minute.
    EXPECT_EQ(budget.wait(start + 2s), 58s);
    // Five more on top of 8 makes 13, over 10, so the 8 at 1 s must leave too, at 61 s, which is
    // 59 s.
    EXPECT_EQ(budget.wait(start + 2s, 5), 59s);
    // 14 plus 2 is 16, over 15. After the 6 leave, 8 plus 2 is 10, so it waits 58 s.
    EXPECT_EQ(budget.wait(start + 2s, 2, true), 58s);
    EXPECT_EQ(budget.wait(start + 60s), RequestBudget::Clock::duration::zero());
    // 8 held plus 3 is 11, over 10, so it waits until 61 s.
    EXPECT_EQ(budget.wait(start + 60s, 3), 1s);
    EXPECT_TRUE(budget.quiet(start + 61s));
    // A first pass never lowers the budget below its minute's figure.
    RequestBudget large(200, 15);
    large.spend(start, 150);
    // 150 plus 50 fits 200, so the first-pass limit is at least the per-minute figure even when
    // that is larger than 15.
    EXPECT_EQ(large.wait(start, 50, true), RequestBudget::Clock::duration::zero());
}

// A gateway, WAN device and WAN connection device nested three deep, with SERVICE and CONTROL
// placeholders for description() to fill.
const char* const igdDescription =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>SERVICE</serviceType><controlURL>CONTROL</controlURL>"
    "</service></serviceList></device></deviceList></device></deviceList></device></root>";

// Replaces the first occurrence of each placeholder: 7 is the length of "SERVICE" and of
// "CONTROL", and 21 of "InternetGatewayDevice", whose first occurrence is the root device type.
std::string description(std::string service, std::string control,
                        std::string device = "InternetGatewayDevice") {
    std::string text = igdDescription;
    text.replace(text.find("SERVICE"), 7, service);
    text.replace(text.find("CONTROL"), 7, control);
    text.replace(text.find("InternetGatewayDevice"), 21, device);
    return text;
}

TEST(UpnpClientTest, OnlyAGatewaysWanConnectionServiceOnTheDescriptionsHostIsTaken) {
    const auto location = *upnp::parseUrl("http://10.1.0.1:5000/rootDesc.xml");
    const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> control; // the control URL taken, or none
    };
    // A relative control URL takes the description's host and port. An absolute one is accepted on
    // the same host even on another port (49000), and rejected on any other host.
    const std::vector<Case> cases{
        {"relative control URL", description(ip, "/ctl/IPConn"), "http://10.1.0.1:5000/ctl/IPConn"},
        {"PPP connection", description("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp"),
         "http://10.1.0.1:5000/ppp"},
        {"absolute, same host", description(ip, "http://10.1.0.1:49000/c"), "http://10.1.0.1:49000/c"},
        {"control URL on another host", description(ip, "http://10.1.0.66:80/c"), std::nullopt},
        {"not a gateway", description(ip, "/c", "MediaServer"), std::nullopt},
        {"no WAN connection service",
         description("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/c"), std::nullopt},
        {"no description at all", "<html>factory reset done</html>", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto gateway = upnp::parseDescription(location, c.body);
        ASSERT_EQ(gateway.has_value(), c.control.has_value()) << c.name;
        if (gateway) {
            // Both sides go through parseUrl, so host, port and path are compared as parsed rather
            // than as text.
            EXPECT_EQ(gateway->services.front().control, *upnp::parseUrl(*c.control)) << c.name;
        }
    }
}

TEST(UpnpClientTest, UrlsAreTakenOnlyWithAnIpv4HostAndASanePort) {
    const auto url = upnp::parseUrl("http://10.1.0.1:8081/cgi-bin/admin");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host.to_string(), "10.1.0.1");
    EXPECT_EQ(url->port, 8081);
    EXPECT_EQ(url->path, "/cgi-bin/admin");
    EXPECT_EQ(upnp::parseUrl("http://10.1.0.1")->path, "/");
    // Refused: https, a host name instead of an IPv4 literal, port 0, a port above 65535, an empty
    // port, another scheme and a space in the path. A missing path is read as "/", as checked
    // above.
    for (const char* bad :
         {"https://10.1.0.1/", "http://router.lan/", "http://10.1.0.1:0/", "http://10.1.0.1:70000/",
          "http://10.1.0.1:/", "ftp://10.1.0.1/", "http://10.1.0.1/a b"}) {
        EXPECT_FALSE(upnp::parseUrl(bad).has_value()) << bad;
    }
}

// A server on loopback for one connection at a time, answering as `serve` does.
class LoopbackServer {
public:
    using Serve = LoopbackTcpServer::Serve;
    // Wraps serve so that served_ rises only after a connection's handler has returned.
    explicit LoopbackServer(Serve serve)
        : server_([this, serve = std::move(serve)](int connection, const std::atomic<bool>& stopping) {
              serve(connection, stopping);
              ++served_;
          }) {}
    upnp::Url url(std::string path = "/") const {
        return {boost::asio::ip::address_v4::loopback(), server_.port(), path};
    }
    // Connections whose handler has returned, so the test can wait until a handler's results are
    // final.
    int served() const { return served_; }

private:
    std::atomic<int> served_{0};
    LoopbackTcpServer server_; // last: its thread ends before what it touches goes
};

TEST(UpnpClientTest, AnExchangeEndsAtItsSizeBoundItsDeadlineOrWhenCancelled) {
    std::atomic<std::size_t> endlessSent{0};
    std::atomic<bool> endlessAbandoned{false};
    // Writes a header, then 64 KiB chunks of 'x' until a write fails or the server stops.
    // endlessAbandoned records that the writes failed because the reader left, not because the
    // server was stopping.
    LoopbackServer endless([&](int connection, const std::atomic<bool>& stopping) {
        std::string chunk = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
        while (writeAll(connection, chunk, stopping) && !stopping) {
            endlessSent += chunk.size();
            chunk.assign(64 * 1024, 'x');
        }
        endlessAbandoned = !stopping;
    });
    // Sends one byte of the header every 50 ms, cycling through it, so the promised 100000-byte
    // body never starts and the exchange cannot complete.
    LoopbackServer trickle([](int connection, const std::atomic<bool>& stopping) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        for (std::size_t i = 0;
             !stopping && writeAll(connection, std::string_view(head).substr(i % head.size(), 1), stopping);
             ++i) {
            std::this_thread::sleep_for(50ms);
        }
    });
    // Reads the request once, then answers with a chunked body of one 4-byte chunk, "root", and
    // the closing zero chunk.
    LoopbackServer honest([](int connection, const std::atomic<bool>& stopping) {
        char request[4096];
        ::recv(connection, request, sizeof request, 0);
        writeAll(connection, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nroot\r\n0\r\n\r\n",
                 stopping);
    });
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Each exchange takes a deadline and a pointer to a flag; a flag reading true asks the
    // exchange to give up.
    std::atomic<bool> notCancelled{false};
    std::atomic<bool> cancelled{true};
    // An hour away, so in these cases only the size bound or the flag can end the exchange.
    const auto far = upnp::Clock::now() + 1h;

    const auto answered = upnp::exchange(honest.url(), get, std::nullopt, {far, &notCancelled});
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "root");

    // An endless body: given up once it passes the size bound, however long the deadline.
    EXPECT_FALSE(upnp::exchange(endless.url(), get, std::nullopt, {far, &notCancelled}).has_value());
    // A trickle that never completes: given up at the deadline.
    EXPECT_FALSE(upnp::exchange(trickle.url(), get, std::nullopt, {upnp::Clock::now() + 300ms, &notCancelled})
                     .has_value());
    // Cancelled: given up at once, whatever the deadline.
    EXPECT_FALSE(upnp::exchange(trickle.url(), get, std::nullopt, {far, &cancelled}).has_value());
    // The endless server saw its reader go away having been sent little more than the bound.
    while (endless.served() == 0) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(endlessAbandoned);
    // 16 MiB is a loose ceiling showing the reader stopped near its bound rather than reading on.
    EXPECT_LT(endlessSent.load(), 16u * 1024 * 1024);
}

} // namespace
} // namespace quictransport::detail
