#pragma once

#include "QuicTransport/detail/PeerSignals.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quictransport::detail {

// The peer's candidates worth probing from an endpoint with candidates `own`: public addresses
// always; a loopback address only when one of `own` is a loopback address of its family, a
// private one (RFC 1918, shared address space, unique-local, link-local) only when one of `own`
// is private in its family. A peer cannot make the endpoint probe its own machine or the
// networks behind it unless the endpoint sits on such a network itself.
std::vector<UdpEndpoint> probeTargets(const std::vector<UdpEndpoint>& candidates,
                                      const std::vector<UdpEndpoint>& own);

// Finding and keeping a direct path for a connection that runs through a relay, as a state machine
// of the tick shape: feed it what arrives, ask it for its next deadline, let it handle the timeout,
// and collect the probes to send and the move to make. Times are nanoseconds of the monotonic clock.
//
// Both sides probe every candidate of the other for a while after they learn them (each side's
// probes open its own NAT towards the other, so two port-restricted NATs let the later probes
// through) and answer the probes they receive. Only the dialling side moves the connection (QUIC
// lets only the client migrate): to the first address that answers, and back to the relay once
// the direct path leaves several checks in a row unanswered. While on the relay it tries again
// now and then.
class PathUpgrade {
public:
    struct Timing {
        std::chrono::milliseconds probeInterval{100};
        std::chrono::milliseconds punchWindow{5'000};
        std::chrono::milliseconds retryInterval{15'000};
        std::chrono::milliseconds checkInterval{1'000};
        unsigned missesBeforeFallback = 3;
    };
    enum class Move { none, toDirect, toRelay };
    struct Action {
        Move move = Move::none;
        UdpEndpoint remote; // the direct address, for toDirect
    };
    struct OutgoingProbe {
        UdpEndpoint to;
        TransactionId transaction;
    };

    PathUpgrade(bool dialler, Timing timing) : dialler_(dialler), timing_(timing) {}

    // The peer's candidates; a new generation starts a new round of probing.
    void peerCandidates(std::uint64_t now, const std::vector<UdpEndpoint>& addresses, std::uint32_t generation);
    // A probe of the peer arrived from `from` (it may be an address the peer never listed: its NAT's).
    void probeRequest(std::uint64_t now, const UdpEndpoint& from);
    // An answer to one of our probes arrived from `from`.
    void probeResponse(std::uint64_t now, const UdpEndpoint& from, const TransactionId& transaction);
    // What became of a move (the dialler's path validation).
    void moveResult(std::uint64_t now, bool direct, const UdpEndpoint& remote, bool succeeded);

    void tick(std::uint64_t now);
    std::uint64_t nextDeadline() const noexcept;
    std::vector<OutgoingProbe> takeProbes();
    Action takeAction();
    // True when a new round should begin with fresh candidates sent to the peer.
    bool takeResendRequest();

    bool onDirectPath() const noexcept { return state_ == State::direct; }
    const std::optional<UdpEndpoint>& directRemote() const noexcept { return direct_; }

private:
    enum class State { relayed, validating, direct };
    void startRound(std::uint64_t now);
    void probe(const UdpEndpoint& to);

    bool dialler_;
    Timing timing_;
    State state_ = State::relayed;
    std::vector<UdpEndpoint> targets_;
    std::vector<UdpEndpoint> reflexive_; // addresses of the peer seen only as sources of its probes
    std::uint32_t generation_ = 0;
    bool haveGeneration_ = false;
    std::uint64_t roundEnd_ = 0;
    std::uint64_t nextProbe_ = UINT64_MAX;
    std::uint64_t nextRound_ = UINT64_MAX;
    std::uint64_t nextCheck_ = UINT64_MAX;
    bool checkAnswered_ = true;
    unsigned misses_ = 0;
    std::optional<UdpEndpoint> direct_;
    std::vector<UdpEndpoint> failed_;
    std::vector<OutgoingProbe> outgoing_;
    std::vector<TransactionId> sent_;
    std::uint64_t transactionCounter_ = 0;
    Action action_;
    bool resend_ = false;
};

} // namespace quictransport::detail
