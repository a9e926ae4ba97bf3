// The search for a direct path, driven by hand: no sockets, no clock.
#include "QuicTransport/detail/PathUpgrade.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quictransport::detail {
namespace {

// One millisecond in the uint64 clock that the tests pass to PathUpgrade. nextDeadline returning
// 100 * ms for a 100 ms probeInterval shows that this clock counts nanoseconds.
constexpr std::uint64_t ms = 1'000'000;

UdpEndpoint at(const char* address, unsigned short port) {
    return UdpEndpoint(boost::asio::ip::make_address(address), port);
}

// With these values every test reads in round numbers: a probe every 100 ms, a punch window
// closing 1 s after the round starts, a retry 10 s after falling back, a check every 1 s while on
// the direct path, and a fallback on the third miss in a row.
PathUpgrade::Timing timing() {
    PathUpgrade::Timing timing;
    timing.probeInterval = std::chrono::milliseconds(100);
    timing.punchWindow = std::chrono::milliseconds(1'000);
    timing.retryInterval = std::chrono::milliseconds(10'000);
    timing.checkInterval = std::chrono::milliseconds(1'000);
    timing.missesBeforeFallback = 3;
    return timing;
}

// Answers every probe sent to `reachable` at the moment of the call.
void answer(PathUpgrade& upgrade, std::uint64_t now, const std::vector<PathUpgrade::OutgoingProbe>& probes,
            const UdpEndpoint& reachable) {
    // Only probes whose destination equals `reachable` get a response, echoing the probe's own
    // transaction id. Every other address stays silent, as if only that one path were open.
    for (const auto& probe : probes) {
        if (probe.to == reachable) {
            upgrade.probeResponse(now, reachable, probe.transaction);
        }
    }
}

TEST(PathUpgrade, ProbesEveryCandidateUntilTheWindowCloses) {
    PathUpgrade upgrade(true, timing());
    // Both addresses are probed at once at time 0, so the first batch holds two probes. The next
    // batch is due one probeInterval later.
    upgrade.peerCandidates(0, {at("192.0.2.1", 4000), at("198.51.100.2", 4000)}, 1);
    EXPECT_EQ(upgrade.takeProbes().size(), 2u);
    EXPECT_EQ(upgrade.nextDeadline(), 100 * ms);
    upgrade.tick(100 * ms);
    EXPECT_EQ(upgrade.takeProbes().size(), 2u);
    // The window opened at 0 and lasts 1'000 ms, so a tick exactly at its end sends nothing.
    upgrade.tick(1'000 * ms); // the window has closed
    EXPECT_TRUE(upgrade.takeProbes().empty());
    // The same generation again starts nothing; a new one starts a new round with its list.
    upgrade.peerCandidates(1'100 * ms, {at("192.0.2.1", 4000)}, 1);
    EXPECT_TRUE(upgrade.takeProbes().empty());
    upgrade.peerCandidates(1'200 * ms, {at("192.0.2.1", 4000)}, 2);
    EXPECT_EQ(upgrade.takeProbes().size(), 1u);
}

// A new list during a round replaces the addresses probed but leaves the schedule alone. Nothing
// goes out until the next 100 ms tick, however many generations arrive.
TEST(PathUpgrade, NewListsDuringARoundDoNotSpeedItUp) {
    PathUpgrade upgrade(false, timing());
    upgrade.peerCandidates(0, {at("192.0.2.1", 4000)}, 1);
    EXPECT_EQ(upgrade.takeProbes().size(), 1u);
    // Generations 2 to 49 arrive at 2 ms to 49 ms, all before the first scheduled tick at 100 ms.
    for (std::uint32_t generation = 2; generation < 50; ++generation) {
        upgrade.peerCandidates(generation * ms, {at("192.0.2.2", 4000)}, generation);
    }
    EXPECT_TRUE(upgrade.takeProbes().empty());
    upgrade.tick(100 * ms);
    const auto probes = upgrade.takeProbes();
    ASSERT_EQ(probes.size(), 1u);
    // Only the latest list's address is probed, not the first list's 192.0.2.1.
    EXPECT_EQ(probes.front().to, at("192.0.2.2", 4000));
}

TEST(PathUpgrade, DiallerMovesToTheFirstAddressThatAnswersAndBackWhenItFallsSilent) {
    PathUpgrade upgrade(true, timing());
    const auto direct = at("203.0.113.2", 4000);
    upgrade.peerCandidates(0, {at("10.1.0.2", 4000), direct}, 1);
    // The private address stays silent and the public one answers at 5 ms, so that one becomes the
    // move's target.
    answer(upgrade, 5 * ms, upgrade.takeProbes(), direct);
    auto action = upgrade.takeAction();
    ASSERT_EQ(action.move, PathUpgrade::Move::toDirect);
    EXPECT_EQ(action.remote, direct);
    // The last argument reports that validation passed.
    // AFailedValidationIsNotRetriedInTheSameRound passes false there.
    upgrade.moveResult(10 * ms, true, direct, true);
    EXPECT_TRUE(upgrade.onDirectPath());

    // Checks that are answered keep it there.
    std::uint64_t now = 10 * ms;
    // Each check comes at whatever nextDeadline reports (1 s apart with this timing) and sends
    // exactly one probe, to the direct path. An answered check requests no move.
    for (int i = 0; i < 5; ++i) {
        now = upgrade.nextDeadline();
        upgrade.tick(now);
        const auto probes = upgrade.takeProbes();
        ASSERT_EQ(probes.size(), 1u);
        answer(upgrade, now, probes, direct);
        EXPECT_EQ(upgrade.takeAction().move, PathUpgrade::Move::none);
    }
    // Three unanswered checks in a row send it back.
    int checks = 0;
    // Ten is only an upper bound. The loop stops at the first toRelay, which missesBeforeFallback
    // = 3 puts on the third unanswered check (checks == 3).
    for (; checks < 10; ++checks) {
        now = upgrade.nextDeadline();
        upgrade.tick(now);
        (void)upgrade.takeProbes();
        if (upgrade.takeAction().move == PathUpgrade::Move::toRelay) {
            break;
        }
    }
    EXPECT_EQ(checks, 3);
    // This reports that the move back to the relay took place, which ends the direct-path checks.
    upgrade.moveResult(now, false, {}, true);
    EXPECT_FALSE(upgrade.onDirectPath());
    // It tries again after the retry interval, with fresh candidates sent to the peer.
    EXPECT_EQ(upgrade.nextDeadline(), now + 10'000 * ms);
    upgrade.tick(upgrade.nextDeadline());
    EXPECT_TRUE(upgrade.takeResendRequest());
    EXPECT_FALSE(upgrade.takeProbes().empty());
}

TEST(PathUpgrade, AFailedValidationIsNotRetriedInTheSameRound) {
    PathUpgrade upgrade(true, timing());
    const auto direct = at("203.0.113.2", 4000);
    // With validation reported failed at 2 ms, an answer from the same address at 101 ms requests
    // no second move while the round lasts.
    upgrade.peerCandidates(0, {direct}, 1);
    answer(upgrade, 1 * ms, upgrade.takeProbes(), direct);
    ASSERT_EQ(upgrade.takeAction().move, PathUpgrade::Move::toDirect);
    upgrade.moveResult(2 * ms, true, direct, false);
    upgrade.tick(100 * ms);
    answer(upgrade, 101 * ms, upgrade.takeProbes(), direct);
    EXPECT_EQ(upgrade.takeAction().move, PathUpgrade::Move::none);
}

TEST(PathUpgrade, AnswersOnlyToOwnProbesCount) {
    PathUpgrade upgrade(true, timing());
    const auto direct = at("203.0.113.2", 4000);
    upgrade.peerCandidates(0, {direct}, 1);
    (void)upgrade.takeProbes();
    // A response counts only when its transaction id belongs to one of this upgrade's own probes.
    // An unknown id leaves the action at none even though the address is listed.
    upgrade.probeResponse(1 * ms, direct, TransactionId{}); // never sent
    EXPECT_EQ(upgrade.takeAction().move, PathUpgrade::Move::none);
}

TEST(PathUpgrade, AProbeFromAnUnlistedAddressIsProbedBack) {
    // The peer's NAT gave it an address it could not know: answering there is the only way in.
    PathUpgrade upgrade(false, timing());
    upgrade.peerCandidates(0, {at("10.2.0.2", 5000)}, 1);
    (void)upgrade.takeProbes();
    const auto reflexive = at("203.0.113.3", 5116);
    // An incoming probe from an address outside the list gets a probe back at once. The next tick
    // at 100 ms probes both the listed and the new address, hence two.
    upgrade.probeRequest(1 * ms, reflexive);
    const auto probes = upgrade.takeProbes();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes.front().to, reflexive);
    upgrade.tick(100 * ms);
    EXPECT_EQ(upgrade.takeProbes().size(), 2u);
}

TEST(PathUpgrade, TheAcceptingSideNeverMoves) {
    PathUpgrade upgrade(false, timing());
    const auto direct = at("203.0.113.3", 5000);
    upgrade.peerCandidates(0, {direct}, 1);
    // The accepting side (false in the constructor) answers but never requests a move.
    answer(upgrade, 1 * ms, upgrade.takeProbes(), direct);
    EXPECT_EQ(upgrade.takeAction().move, PathUpgrade::Move::none);
    upgrade.tick(2'000 * ms);
    // After the window has closed, the accepting side has nothing scheduled and reports
    // UINT64_MAX.
    EXPECT_EQ(upgrade.nextDeadline(), UINT64_MAX);
}

} // namespace
} // namespace quictransport::detail

namespace quictransport::detail {
namespace {

// A peer may list any address; the endpoint probes a loopback or private one only when it sits
// in that scope itself.
TEST(ProbeTargets, LoopbackAndPrivateCandidatesNeedAnOwnCandidateOfTheSameScope) {
    struct Case {
        const char* name;
        std::vector<UdpEndpoint> own;
        UdpEndpoint candidate;
        bool probed;
    };
    // The host's own addresses, one for each scope the cases need: public v4, private LAN v4, v4
    // loopback and global v6.
    const UdpEndpoint publicV4 = UdpEndpoint(boost::asio::ip::make_address("198.51.100.7"), 4000);
    const UdpEndpoint lanV4 = UdpEndpoint(boost::asio::ip::make_address("192.168.1.20"), 4000);
    const UdpEndpoint loopV4 = UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 4000);
    const UdpEndpoint globalV6 = UdpEndpoint(boost::asio::ip::make_address("2001:db8::7"), 4000);
    const std::vector<Case> cases = {
        {"public from a public host",
         {publicV4},
         UdpEndpoint(boost::asio::ip::make_address("203.0.113.9"), 1),
         true},
        {"public from a host with no candidates",
         {},
         UdpEndpoint(boost::asio::ip::make_address("203.0.113.9"), 1),
         true},
        {"loopback from a public host",
         {publicV4, lanV4},
         UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 9),
         false},
        {"loopback from a loopback host",
         {loopV4},
         UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 9),
         true},
        {"v6 loopback from a v4 loopback host",
         {loopV4},
         UdpEndpoint(boost::asio::ip::make_address("::1"), 9),
         false},
        {"v4-mapped loopback from a public host",
         {publicV4},
         UdpEndpoint(boost::asio::ip::make_address("::ffff:127.0.0.1"), 9),
         false},
        {"10/8 from a public host",
         {publicV4},
         UdpEndpoint(boost::asio::ip::make_address("10.0.0.5"), 9),
         false},
        {"10/8 from a host on a LAN",
         {publicV4, lanV4},
         UdpEndpoint(boost::asio::ip::make_address("10.0.0.5"), 9),
         true},
        {"172.16/12 from a public host",
         {publicV4},
         UdpEndpoint(boost::asio::ip::make_address("172.31.0.1"), 9),
         false},
        {"172.32 is public", {publicV4}, UdpEndpoint(boost::asio::ip::make_address("172.32.0.1"), 9), true},
        {"shared address space from a public host",
         {publicV4},
         UdpEndpoint(boost::asio::ip::make_address("100.64.1.1"), 9),
         false},
        {"link-local from a public host",
         {publicV4},
         UdpEndpoint(boost::asio::ip::make_address("169.254.1.1"), 9),
         false},
        {"v4 private from a host private in v6 only",
         {publicV4, UdpEndpoint(boost::asio::ip::make_address("fd00::2"), 1)},
         UdpEndpoint(boost::asio::ip::make_address("192.168.0.9"), 9),
         false},
        {"unique-local from a v6 global host",
         {globalV6},
         UdpEndpoint(boost::asio::ip::make_address("fd12::9"), 9),
         false},
        {"unique-local from a host with one",
         {globalV6, UdpEndpoint(boost::asio::ip::make_address("fd00::2"), 1)},
         UdpEndpoint(boost::asio::ip::make_address("fd12::9"), 9),
         true},
        {"v6 global", {publicV4}, UdpEndpoint(boost::asio::ip::make_address("2001:db8::9"), 9), true},
    };
    for (const auto& c : cases) {
        // Each case offers a single candidate, so a target list of size 1 means the candidate was
        // kept and size 0 means it was filtered out.
        const auto targets = probeTargets({c.candidate}, c.own);
        EXPECT_EQ(targets.size() == 1, c.probed) << c.name;
    }
    // Order and the rest of the list are kept.
    const auto mixed = probeTargets({loopV4, publicV4, lanV4}, {publicV4});
    EXPECT_EQ(mixed, std::vector<UdpEndpoint>{publicV4});
}

} // namespace
} // namespace quictransport::detail
