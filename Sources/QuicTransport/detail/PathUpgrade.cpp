/*
 * Filters the peer's candidate addresses by scope and runs the PathUpgrade state machine, which
 * seeks a direct path beside a relayed connection. The event methods peerCandidates, probeRequest,
 * probeResponse and moveResult update targets, state and deadlines. tick acts on deadlines that
 * have passed, and startRound opens a punch window of repeated probes. Results leave only through
 * the take methods: queued probes, one pending move and a resend flag, each cleared when taken.
 * Recent transaction ids are remembered so that only answers to this side's own probes count.
 */
#include "QuicTransport/detail/PathUpgrade.hpp"

#include <gnutls/crypto.h>

#include <algorithm>

namespace quictransport::detail {
namespace {

// Turns milliseconds into the nanoseconds every deadline uses: 100 ms becomes 100'000'000.
std::uint64_t ns(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count()) * 1'000'000u;
}

// Answers to probes older than this many sends are no longer expected.
constexpr std::size_t maxOutstanding = 256;
// Addresses probed at most: the peer's listed ones and those its NAT showed us. A peer cannot make
// the endpoint send probes to more places than this.
constexpr std::size_t maxTargets = 2 * maxCandidates;

enum class Scope { loopback, privateNetwork, global };

Scope scopeOf(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return scopeOf(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
        }
        if (v6.is_loopback()) {
            return Scope::loopback;
        }
        const auto bytes = v6.to_bytes();
        // fc00::/7: the mask clears the lowest bit, so leading bytes 0xfc and 0xfd both match.
        const bool uniqueLocal = (bytes[0] & 0xfe) == 0xfc;
        // fe80::/10: the first byte is 0xfe and the second is 0x80 through 0xbf.
        const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
        return uniqueLocal || linkLocal ? Scope::privateNetwork : Scope::global;
    }
    const auto bytes = address.to_v4().to_bytes();
    if (bytes[0] == 127) {
        return Scope::loopback;
    }
    const bool rfc1918 = bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) ||
                         (bytes[0] == 192 && bytes[1] == 168);
    const bool shared = bytes[0] == 100 && (bytes[1] & 0xc0) == 64; // carrier-grade NAT
    const bool linkLocal = bytes[0] == 169 && bytes[1] == 254;
    return rfc1918 || shared || linkLocal ? Scope::privateNetwork : Scope::global;
}

bool isV4(const boost::asio::ip::address& address) {
    // Mapped IPv6 addresses count as IPv4 here, matching how scopeOf judges them.
    return address.is_v4() || address.to_v6().is_v4_mapped();
}

} // namespace

std::vector<UdpEndpoint> probeTargets(const std::vector<UdpEndpoint>& candidates,
                                      const std::vector<UdpEndpoint>& own) {
    std::vector<UdpEndpoint> targets;
    for (const auto& candidate : candidates) {
        const Scope scope = scopeOf(candidate.address());
        const bool shared =
            scope == Scope::global || std::any_of(own.begin(), own.end(), [&](const UdpEndpoint& mine) {
                return scopeOf(mine.address()) == scope && isV4(mine.address()) == isV4(candidate.address());
            });
        if (shared) {
            targets.push_back(candidate);
        }
    }
    return targets;
}

void PathUpgrade::peerCandidates(std::uint64_t now, const std::vector<UdpEndpoint>& addresses,
                                 std::uint32_t generation) {
    // A repeated generation is ignored, so a resent list neither restarts probing nor clears
    // failed_.
    if (haveGeneration_ && generation == generation_) {
        return;
    }
    haveGeneration_ = true;
    generation_ = generation;
    // A new list replaces the old one; what the peer's NAT showed us stays useful.
    targets_.clear();
    // Listed addresses are deduplicated and capped at maxCandidates, and reflexive ones are
    // appended after them, so targets_ stays within 2 * maxCandidates.
    for (const auto& address : addresses) {
        if (targets_.size() < maxCandidates &&
            std::find(targets_.begin(), targets_.end(), address) == targets_.end()) {
            targets_.push_back(address);
        }
    }
    for (const auto& address : reflexive_) {
        if (std::find(targets_.begin(), targets_.end(), address) == targets_.end()) {
            targets_.push_back(address);
        }
    }
    // Addresses whose validation failed get another chance with the new list.
    failed_.clear();
    // A round already running goes on with the new list; a peer that sends new lists faster
    // than rounds end does not make the endpoint probe any faster.
    if (now >= roundEnd_) {
        startRound(now);
    }
}

void PathUpgrade::probeRequest(std::uint64_t now, const UdpEndpoint& from) {
    // A source that is already known, or one arriving when targets_ is full, is ignored. This
    // bounds how many places the peer's probes can make this endpoint send to.
    if (std::find(targets_.begin(), targets_.end(), from) == targets_.end() && targets_.size() < maxTargets) {
        // Its NAT's address: the one place our answers and probes reach it.
        targets_.push_back(from);
        if (reflexive_.size() < maxCandidates) {
            reflexive_.push_back(from);
        }
        // Inside a relayed round the new address is probed at once instead of at the next probe
        // interval. Otherwise it only joins targets_.
        if (state_ == State::relayed && now < roundEnd_) {
            probe(from);
        }
    }
}

void PathUpgrade::probeResponse(std::uint64_t now, const UdpEndpoint& from, const TransactionId& transaction) {
    // Only ids among the last maxOutstanding sent are accepted. Each id is consumed, so a repeated
    // answer is dropped.
    const auto found = std::find(sent_.begin(), sent_.end(), transaction);
    if (found == sent_.end()) {
        return;
    }
    sent_.erase(found);
    // The non-dialling side never moves, so for it an answer only retires its id.
    if (!dialler_) {
        return;
    }
    // An answer from the current direct address marks the pending check as answered and resets the
    // miss count.
    if (state_ == State::direct && direct_ == from) {
        checkAnswered_ = true;
        misses_ = 0;
        return;
    }
    // The first answering address that has not failed becomes the move target. Changing the state
    // to validating stops later answers from replacing the pending action.
    if (state_ == State::relayed && std::find(failed_.begin(), failed_.end(), from) == failed_.end()) {
        state_ = State::validating;
        action_ = {Move::toDirect, from};
        (void)now;
    }
}

void PathUpgrade::moveResult(std::uint64_t now, bool direct, const UdpEndpoint& remote, bool succeeded) {
    // Entering the direct state stops probing and schedules the first liveness check one
    // checkInterval later.
    if (direct && succeeded) {
        state_ = State::direct;
        direct_ = remote;
        misses_ = 0;
        checkAnswered_ = true;
        nextCheck_ = now + ns(timing_.checkInterval);
        nextProbe_ = UINT64_MAX;
        return;
    }
    // A direct address whose move failed is not chosen again until failed_ is cleared.
    if (direct) {
        failed_.push_back(remote);
    }
    state_ = State::relayed;
    direct_.reset();
    nextCheck_ = UINT64_MAX;
    // After a failed direct move, nextRound_ keeps the retry already set for the current round; a
    // completed fallback from direct schedules a fresh one.
    if (!direct) {
        // Back on the relay because the direct path died: try again later, not at once.
        nextRound_ = now + ns(timing_.retryInterval);
    }
}

void PathUpgrade::startRound(std::uint64_t now) {
    // nextProbe_ = now, and tick runs straight away, so the first probes go out immediately.
    roundEnd_ = now + ns(timing_.punchWindow);
    nextProbe_ = now;
    // Only the dialler schedules further rounds. With the default timing, a round starting at t
    // ends at t+5 s and the next begins at t+20 s.
    nextRound_ = dialler_ ? roundEnd_ + ns(timing_.retryInterval) : UINT64_MAX;
    tick(now);
}

void PathUpgrade::probe(const UdpEndpoint& to) {
    // Each probe gets a random transaction id, which an answer must echo back to be accepted.
    OutgoingProbe out{to, {}};
    (void)gnutls_rnd(GNUTLS_RND_NONCE, out.transaction.data(), out.transaction.size());
    ++transactionCounter_;
    sent_.push_back(out.transaction);
    // Only the newest maxOutstanding ids are kept; an answer to one that has dropped out is
    // ignored.
    if (sent_.size() > maxOutstanding) {
        sent_.erase(sent_.begin());
    }
    outgoing_.push_back(std::move(out));
}

void PathUpgrade::tick(std::uint64_t now) {
    if (state_ == State::direct && now >= nextCheck_) {
        // A check counts as missed if the previous check went unanswered. With
        // missesBeforeFallback at 3, three misses in a row request the move back to the relay.
        // checkAnswered_ starts true on entering direct, so the first check cannot miss.
        if (!checkAnswered_ && ++misses_ >= timing_.missesBeforeFallback) {
            action_ = {Move::toRelay, {}};
            nextCheck_ = UINT64_MAX;
            return;
        }
        checkAnswered_ = false;
        probe(*direct_);
        nextCheck_ = now + ns(timing_.checkInterval);
    }
    if (state_ != State::direct && now >= nextProbe_) {
        if (now < roundEnd_) {
            for (const auto& target : targets_) {
                probe(target);
            }
            nextProbe_ = now + ns(timing_.probeInterval);
        } else {
            // Once the window has passed, probing stops until startRound sets nextProbe_ again.
            nextProbe_ = UINT64_MAX;
        }
    }
    // Retries happen only while relayed; while validating, the pending move is awaited. Each retry
    // clears failed_ and asks for fresh candidates to be sent to the peer.
    if (state_ == State::relayed && now >= nextRound_) {
        nextRound_ = UINT64_MAX;
        failed_.clear();
        resend_ = true;
        startRound(now);
    }
}

std::uint64_t PathUpgrade::nextDeadline() const noexcept {
    // nextProbe_ is left out while direct, because tick does not act on it then.
    std::uint64_t deadline = std::min(nextRound_, nextCheck_);
    if (state_ != State::direct) {
        deadline = std::min(deadline, nextProbe_);
    }
    return deadline;
}

std::vector<PathUpgrade::OutgoingProbe> PathUpgrade::takeProbes() {
    // The queue is handed over and left empty, so each probe is returned exactly once.
    return std::exchange(outgoing_, {});
}

PathUpgrade::Action PathUpgrade::takeAction() {
    return std::exchange(action_, Action{});
}

bool PathUpgrade::takeResendRequest() {
    return std::exchange(resend_, false);
}

} // namespace quictransport::detail
