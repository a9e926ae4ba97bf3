// The port mapping messages (PCP, NAT-PMP) against their wire layout, and the timing of renewals
// and of the request budget.
#include "QuicTransport/detail/PortMapper.hpp"
#include "QuicTransport/detail/PortMappingMessages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quictransport::detail {
namespace {

using namespace std::chrono_literals;
namespace pm = portmap;
using Bytes = std::vector<std::uint8_t>;

const pm::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PortMappingMessagesTest, APcpMapRequestNamesTheClientThePortAndTheNonce) {
    const auto request = pm::pcpMapRequest(boost::asio::ip::make_address("10.1.0.2"), 61234, 7200, nonce);
    const Bytes expected{
        2,  1, 0, 0, 0,    0,    0x1c, 0x20,                                  // version, MAP, lifetime
        0,  0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 10, 1, 0, 2,  // client ::ffff:10.1.0.2
        1,  2, 3, 4, 5,    6,    7,    8,    9, 10, 11,   12,                 // nonce
        17, 0, 0, 0, 0xef, 0x32, 0xef, 0x32,                                  // UDP, internal, suggested
        0,  0, 0, 0, 0,    0,    0,    0,    0, 0,  0xff, 0xff, 0,  0, 0, 0}; // any IPv4 address
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
    // Lifetime 0 removes the mapping and suggests no port.
    const auto removal = pm::pcpMapRequest(boost::asio::ip::make_address("10.1.0.2"), 61234, 0, nonce);
    EXPECT_EQ(Bytes(removal.begin() + 4, removal.begin() + 8), Bytes(4, 0));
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
    EXPECT_EQ(pm::parsePcpMapReply(pcpReply(2))->result, 2); // NOT_AUTHORIZED is passed on
}

TEST(PortMappingMessagesTest, WhatIsNotAPcpMapReplyIsIgnored) {
    auto request = pm::pcpMapRequest(boost::asio::ip::make_address("10.1.0.2"), 1, 1, nonce);
    const std::vector<Bytes> cases{
        {}, // empty
        [] {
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
            b[1] = 0x82;
            return b;
        }(), // PEER, not MAP
    };
    for (const auto& datagram : cases) {
        EXPECT_FALSE(pm::parsePcpMapReply(datagram).has_value()) << datagram.size();
    }
}

TEST(PortMappingMessagesTest, ANatPmpServerRefusingPcpIsRecognised) {
    EXPECT_TRUE(pm::isNatPmpVersionRefusal(Bytes{0, 0x81, 0, 1, 0, 0, 0, 5}));
    EXPECT_FALSE(pm::isNatPmpVersionRefusal(Bytes{0, 0x81, 0, 0, 0, 0, 0, 5})); // success
    EXPECT_FALSE(pm::isNatPmpVersionRefusal(pcpReply(1)));
    EXPECT_FALSE(pm::isNatPmpVersionRefusal(Bytes{0, 0x81}));
}

TEST(PortMappingMessagesTest, NatPmpRequestsAndRepliesFollowTheirLayout) {
    const auto address = pm::natPmpAddressRequest();
    EXPECT_EQ(Bytes(address.begin(), address.end()), (Bytes{0, 0}));
    const auto map = pm::natPmpMapRequest(61234, 61234, 3600);
    EXPECT_EQ(Bytes(map.begin(), map.end()), (Bytes{0, 1, 0, 0, 0xef, 0x32, 0xef, 0x32, 0, 0, 0x0e, 0x10}));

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
    EXPECT_FALSE(pm::parseNatPmpMapReply(Bytes{0, 129, 0, 0}).has_value());
    EXPECT_FALSE(pm::parseNatPmpMapReply(Bytes(map.begin(), map.end())).has_value());
}

TEST(PortMappingTimingTest, AMappingIsRenewedHalfwayThroughItsLifetimeButNotInAHurry) {
    const std::vector<std::pair<std::chrono::seconds, std::chrono::milliseconds>> cases{
        {7200s, 3600s}, {3s, 1500ms}, {1s, 1s}, {0s, 1s}};
    for (const auto& [granted, expected] : cases) {
        EXPECT_EQ(renewalDelay(granted), expected) << granted.count();
    }
}

TEST(PortMappingTimingTest, TheBudgetLetsNoMoreThanItsRequestsIntoAnyMinute) {
    RequestBudget budget(3);
    const RequestBudget::Clock::time_point start{};
    EXPECT_EQ(budget.wait(start, 2), RequestBudget::Clock::duration::zero());
    budget.spend(start, 2);
    budget.spend(start + 10s);
    // Full: the next waits until the first has left the window, two until the second has too.
    EXPECT_EQ(budget.wait(start + 20s), 40s);
    EXPECT_EQ(budget.wait(start + 20s, 2), 40s);
    EXPECT_EQ(budget.wait(start + 20s, 3), 50s);
    EXPECT_EQ(budget.wait(start + 60s), RequestBudget::Clock::duration::zero());
    budget.spend(start + 60s);
    EXPECT_EQ(budget.wait(start + 61s), RequestBudget::Clock::duration::zero());
    budget.spend(start + 61s);
    EXPECT_EQ(budget.wait(start + 62s), 8s);
}

} // namespace
} // namespace quictransport::detail
