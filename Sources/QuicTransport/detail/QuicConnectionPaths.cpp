// A QuicConnection's paths: what it reports, the candidate exchange in DATAGRAM frames, probes,
// and the dialling side's moves between the relay and a direct path.
#include "QuicTransport/detail/QuicConnection.hpp"

#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/NgtcpPath.hpp"
#include "QuicTransport/detail/RelayPaths.hpp"
#include "QuicTransport/detail/UdpSocket.hpp"

#include <gnutls/crypto.h>

#include <algorithm>

namespace quictransport::detail {
namespace {

// Candidate messages waiting to go out or to be acknowledged, at most.
constexpr std::size_t maxControlMessages = 8;

} // namespace

// Publishes the current path only once the connection is established. ngtcp2 keeps its smoothed
// RTT in nanoseconds, so dividing by 1000 gives microseconds; for example 25,000,000 ns becomes
// 25,000 µs. While the current path is relayed, the relay's RTT is stored on every call, so the
// standby entry can later show the last value seen.
void QuicConnection::publishPaths() {
    if (state_ != State::established) {
        return;
    }
    const ngtcp2_path* path = ngtcp2_conn_get_path(conn_.get());
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
    const std::uint64_t rttMicros = stat.smoothed_rtt / 1000;
    const UdpEndpoint local = endpointOf(path->local);
    const UdpEndpoint remote = endpointOf(path->remote);
    const bool relayed = isRelayAddress(local);
    if (relayed) {
        relayRttMicros_ = rttMicros;
    }
    // Skips republishing when the remote address and RTT match what was last published. An empty
    // paths_ always gets through, so the first publish always happens.
    if (!paths_.empty() && remote == publishedRemote_ && rttMicros == publishedRttMicros_) {
        return;
    }
    publishedRemote_ = remote;
    publishedRttMicros_ = rttMicros;
    std::vector<PathInfo> paths;
    PathInfo info;
    info.selected = true;
    info.kind = relayed ? PathKind::relay : PathKind::direct;
    // A relayed local address is a synthetic relay address, so it is reported as the relay's URL
    // instead of a socket address.
    info.localAddress = relayed ? core_.relayUrlOf(local) : formatSocketAddress(local);
    info.remoteAddress = formatSocketAddress(remote);
    info.roundTripTime = std::chrono::microseconds(rttMicros);
    paths.push_back(std::move(info));
    if (!relayed && hasRelayPath_) {
        // The relay stays ready to take the connection back; its round-trip time is the last seen.
        PathInfo standby;
        standby.kind = PathKind::relay;
        standby.localAddress = core_.relayUrlOf(relayLocal_);
        standby.remoteAddress = formatSocketAddress(relayRemote_);
        standby.roundTripTime = std::chrono::microseconds(relayRttMicros_);
        paths.push_back(std::move(standby));
    }
    replacePaths(std::move(paths));
}

// Records only the first relayed path seen; later calls, or calls while the current path is
// direct, change nothing. Tells the core that this relay remote belongs to peerId_.
void QuicConnection::noteRelayPath() {
    const ngtcp2_path* path = ngtcp2_conn_get_path(conn_.get());
    const UdpEndpoint local = endpointOf(path->local);
    if (hasRelayPath_ || !isRelayAddress(local)) {
        return;
    }
    hasRelayPath_ = true;
    relayLocal_ = local;
    relayRemote_ = endpointOf(path->remote);
    core_.relayPeerProven(relayRemote_, peerId_);
}

std::optional<UdpEndpoint> QuicConnection::relayRemote() const {
    return hasRelayPath_ ? std::optional(relayRemote_) : std::nullopt;
}

// Calling this again does nothing. Before establishment only the flag is set; startUpgrade refuses
// to run without it.
void QuicConnection::allowDirectPaths() {
    if (directAllowed_) {
        return;
    }
    directAllowed_ = true;
    if (state_ == State::established) {
        startUpgrade();
        serviceUpgrade(monotonicNow());
        flush();
    }
}

// Needs all of these: no upgrade running yet, a live connection, direct paths allowed, and a
// recorded relay path. Each upgrade draws a fresh random key and key id for its own candidates. It
// registers the key id with the core so that probes addressed to it reach onProbe. The results of
// gnutls_rnd are not checked.
void QuicConnection::startUpgrade() {
    if (upgrade_ || !isLive() || !directAllowed_ || !hasRelayPath_) {
        return;
    }
    upgrade_ = std::make_unique<PathUpgrade>(role_ == Role::dialler, core_.pathUpgradeTiming());
    (void)gnutls_rnd(GNUTLS_RND_KEY, own_.key.data(), own_.key.size());
    (void)gnutls_rnd(GNUTLS_RND_NONCE, own_.keyId.data(), own_.keyId.size());
    core_.registerProbeKey(own_.keyId, shared_from_this());
    sendCandidates();
    upgradeEvent_ = true; // candidates the peer sent before are taken up now
}

// Each round raises the generation and reads the candidate addresses again. When queued plus
// in-flight messages reach eight, only the queued ones are dropped. For example, 3 queued and 5 in
// flight are cleared down to 0 queued, then the new message is added, leaving 1 queued and 5 in
// flight.
void QuicConnection::sendCandidates() {
    if (!upgrade_) {
        return;
    }
    ++own_.generation;
    own_.addresses = core_.candidateAddresses();
    if (controlOut_.size() + controlInFlight_.size() >= maxControlMessages) {
        controlOut_.clear(); // an older round is of no use any more
    }
    controlOut_.push_back(encodeCandidates(own_));
    queueFlush();
}

// Runs only after the handshake completes. Each message goes in its own DATAGRAM frame under the
// next id. A message moves into controlInFlight_ only when ngtcp2 accepted it, so the ack and loss
// callbacks can find it by that id. Each packet is sent alone, as a train with one segment. A
// packet that did not take the message still goes out, because it may carry other frames, and the
// loop then stops.
void QuicConnection::writeControl(std::uint64_t now) {
    if (controlOut_.empty() || !ngtcp2_conn_get_handshake_completed(conn_.get())) {
        return;
    }
    std::uint8_t* const buffer = core_.sendBuffer();
    const std::size_t maxPacket = ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get());
    while (!controlOut_.empty()) {
        ngtcp2_path_storage path;
        ngtcp2_path_storage_zero(&path);
        ngtcp2_pkt_info info{};
        int accepted = 0;
        const std::uint64_t id = nextDatagramId_;
        ngtcp2_vec vector{controlOut_.front().data(), controlOut_.front().size()};
        const ngtcp2_ssize size =
            ngtcp2_conn_writev_datagram(conn_.get(), &path.path, &info, buffer, maxPacket, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &vector, 1, now);
        if (size < 0) {
            // The peer takes no DATAGRAM frames, or the message does not fit: it is dropped.
            controlOut_.pop_front();
            continue;
        }
        if (size == 0) {
            return; // congestion-limited: the next flush tries again
        }
        if (accepted != 0) {
            ++nextDatagramId_;
            controlInFlight_.emplace(id, std::move(controlOut_.front()));
            controlOut_.pop_front();
        }
        sendTrain(path.path, {buffer, static_cast<std::size_t>(size)}, static_cast<std::size_t>(size));
        if (accepted == 0) {
            return;
        }
    }
}

// Keeps only the newest candidate set. Probing is flagged only once direct paths are allowed.
// Running out of memory returns a callback failure to ngtcp2.
int QuicConnection::onDatagram(std::span<const std::uint8_t> data) noexcept {
    try {
        auto candidates = decodeCandidates(data);
        if (!candidates) {
            return 0; // a message of a later version: ignored
        }
        // Only addresses a probe could sensibly go to: no relay stand-ins, no wildcard, broadcast
        // or multicast addresses, no port zero.
        std::erase_if(candidates->addresses, [](const UdpEndpoint& address) {
            const auto ip = address.address();
            return address.port() == 0 || isRelayAddress(address) || ip.is_unspecified() ||
                   ip.is_multicast() ||
                   (ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::broadcast());
        });
        // Kept (the latest only) until direct paths are allowed; nothing is probed before.
        peerCandidates_ = std::move(*candidates);
        if (directAllowed_) {
            upgradeEvent_ = true;
        }
    } catch (const std::bad_alloc&) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// Forgets an acknowledged message. Ids that are unknown, for example from a round already cleared,
// leave the map unchanged.
int QuicConnection::onDatagramAcked(std::uint64_t id) noexcept {
    controlInFlight_.erase(id);
    return 0;
}

// Requeues a lost message, which is resent under a new id. If requeueing runs out of memory, the
// message is dropped but still erased from controlInFlight_.
int QuicConnection::onDatagramLost(std::uint64_t id) noexcept {
    const auto found = controlInFlight_.find(id);
    if (found == controlInFlight_.end()) {
        return 0;
    }
    try {
        controlOut_.push_back(std::move(found->second));
    } catch (const std::bad_alloc&) {
    }
    controlInFlight_.erase(found);
    return 0;
}

// Records validation outcomes only on the dialler with an upgrade running. A path counts as direct
// when its local address is not a relay address. Results wait in validations_ until serviceUpgrade
// handles them outside the ngtcp2 callback.
int QuicConnection::onPathValidation(const ngtcp2_path* path, bool succeeded) noexcept {
    if (!upgrade_ || role_ != Role::dialler) {
        return 0;
    }
    try {
        const UdpEndpoint local = endpointOf(path->local);
        validations_.push_back({!isRelayAddress(local), endpointOf(path->remote), succeeded});
        upgradeEvent_ = true;
    } catch (const std::bad_alloc&) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// Ignores the probe unless an upgrade runs, the peer's candidates are known, the probe verifies
// with this side's key, and the connection is live. A response feeds the current round. A request
// is answered under the peer's key and key id if the endpoint's probe budget allows. The request
// is recorded even when no answer could be sent.
void QuicConnection::onProbe(const UdpEndpoint& from, std::span<const std::uint8_t> datagram,
                             const Probe& probe) {
    if (!upgrade_ || !peerCandidates_ || !verifyProbe(datagram, own_.key) || !isLive()) {
        return;
    }
    const std::uint64_t now = monotonicNow();
    if (probe.response) {
        upgrade_->probeResponse(now, from, probe.transaction);
    } else {
        Probe answer;
        answer.response = true;
        answer.transaction = probe.transaction;
        answer.keyId = peerCandidates_->keyId;
        if (core_.takeProbe()) {
            core_.sendProbe(from, encodeProbe(answer, peerCandidates_->key));
        }
        upgrade_->probeRequest(now, from);
    }
    serviceUpgrade(now);
}

// Works in a fixed order: pending events first, then tick, a requested resend, probes, and finally
// the move action. Each stored validation result clears migrating_ and republishes the paths.
// Without peer candidates, probes are still taken and thrown away so that none pile up.
void QuicConnection::serviceUpgrade(std::uint64_t now) {
    if (!upgrade_ || state_ != State::established) {
        return;
    }
    if (std::exchange(upgradeEvent_, false)) {
        if (peerCandidates_) {
            upgrade_->peerCandidates(now, probeTargets(peerCandidates_->addresses, own_.addresses),
                                     peerCandidates_->generation);
        }
        for (const auto& validation : std::exchange(validations_, {})) {
            upgrade_->moveResult(now, validation.direct, validation.remote, validation.succeeded);
            migrating_ = false;
            publishPaths();
        }
    }
    upgrade_->tick(now);
    if (upgrade_->takeResendRequest()) {
        sendCandidates();
    }
    if (peerCandidates_) {
        for (const auto& out : upgrade_->takeProbes()) {
            if (!core_.takeProbe()) {
                continue; // the endpoint's budget is spent: this round goes on with fewer
            }
            Probe probe;
            probe.transaction = out.transaction;
            probe.keyId = peerCandidates_->keyId;
            core_.sendProbe(out.to, encodeProbe(probe, peerCandidates_->key));
        }
    } else {
        (void)upgrade_->takeProbes();
    }
    const auto action = upgrade_->takeAction();
    // Only the dialler moves; on the accepting side the action is ignored.
    if (action.move == PathUpgrade::Move::none || role_ != Role::dialler) {
        return;
    }
    // A direct move needs a socket for the remote address and a confirmed handshake. Without
    // either, rv stays NGTCP2_ERR_INVALID_STATE and the move is reported as failed at once. On
    // success the outcome arrives later through onPathValidation.
    if (action.move == PathUpgrade::Move::toDirect) {
        UdpSocket* socket = core_.socketFor(action.remote);
        int rv = NGTCP2_ERR_INVALID_STATE;
        if (socket != nullptr && handshakeConfirmed_) {
            const UdpEndpoint local = socket->localEndpoint();
            const ngtcp2_path path = pathOf(local, action.remote);
            rv = ngtcp2_conn_initiate_migration(conn_.get(), &path, now);
        }
        if (rv != 0) {
            upgrade_->moveResult(now, true, action.remote, false);
            return;
        }
        migrating_ = true;
    } else {
        const ngtcp2_path path = pathOf(relayLocal_, relayRemote_);
        const int rv = ngtcp2_conn_initiate_immediate_migration(conn_.get(), &path, now);
        // Moving back cannot wait for a validation: the direct path is already silent.
        upgrade_->moveResult(now, false, relayRemote_, rv == 0);
        publishPaths();
    }
    // Sends right away whatever the move or the probes queued.
    flush();
}

} // namespace quictransport::detail
