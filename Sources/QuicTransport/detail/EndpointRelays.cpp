// The endpoint's relays: registering with them, datagrams through them, the public address that
// their STUN responder reports, and probes between endpoints.
#include "QuicTransport/detail/EndpointCore.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/Interfaces.hpp"
#include "QuicTransport/detail/RelayPaths.hpp"
#include "QuorlinRelay/Protocol/StunMessage.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <set>

namespace quictransport::detail {

// Relays exist only in custom mode with a non-empty map, one client per entry. Each client's slot
// is its entry index, captured in the datagram callback so onRelayed knows which relay delivered.
// All clients are built before any is started, so relays_ is complete before any callback can
// fire.
void EndpointCore::startRelays() {
    const auto& entries = options_.relay.map().entries();
    if (options_.relay.kind() != RelayMode::Kind::custom || entries.empty()) {
        return;
    }
    RelayClient::Settings settings;
    settings.handshakeTimeout = options_.relayHandshakeTimeout;
    settings.idleTimeout = options_.relayIdleTimeout;
    settings.firstRetry = options_.relayFirstRetry;
    settings.maxRetry = options_.relayMaxRetry;
    settings.stunPort = options_.relayStunPort;
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        RelayClient::Events events;
        events.datagram = [this, slot](const EndpointId& from, std::span<const std::uint8_t> datagram) {
            onRelayed(slot, from, datagram);
        };
        // A status change and a failed attempt both go to relayStatus; only a failed attempt can
        // set relayFailed_.
        events.status = [this](bool online) { relayStatus(online, false); };
        events.attemptFailed = [this] { relayStatus(false, true); };
        relays_.push_back(
            std::make_shared<RelayClient>(io_, entries[slot], options_.secretKey, id_, std::move(events), settings));
    }
    for (auto& relay : relays_) {
        relay->start();
    }
}

void EndpointCore::stopRelays() {
    for (auto& relay : relays_) {
        relay->stop();
    }
    stunTimer_.cancel();
}

// Reports only the first map entry's URL, even when several relays are configured.
std::optional<std::string> EndpointCore::relayUrl() const {
    const auto& entries = options_.relay.map().entries();
    if (options_.relay.kind() != RelayMode::Kind::custom || entries.empty()) {
        return std::nullopt;
    }
    return entries.front().url;
}

// Looks at every relay, not just the one reporting. If relay A drops while B is online, any is
// true and waiters succeed. If the only relay loses its link, the call has failed false, so
// waiters keep waiting. If a connect attempt then fails, relayFailed_ becomes true and waiters get
// relayUnreachable.
void EndpointCore::relayStatus(bool online, bool failed) {
    const bool any = std::any_of(relays_.begin(), relays_.end(), [](const auto& relay) { return relay->online(); });
    online_ = any;
    relayFailed_ = !any && failed;
    if (online) {
        // Each relay coming online starts a new STUN round, so the public address is learned
        // again.
        askStun();
    }
    if (!any && !relayFailed_) {
        return; // lost, and trying again: waiters keep waiting for the outcome
    }
    const ErrorCode result = any ? ErrorCode{} : make_error_code(Errc::relayUnreachable);
    for (auto& waiter : std::exchange(onlineWaiters_, {})) {
        waiter.completion.complete(result);
    }
}

void EndpointCore::waitOnline(DoneCompletion completion, std::uint64_t operation) {
    if (closing_) {
        completion.complete(make_error_code(Errc::endpointClosed));
        return;
    }
    // With no relays there is nothing to wait for, so it succeeds at once.
    if (relays_.empty() || online_) {
        completion.complete({});
        return;
    }
    if (relayFailed_) {
        completion.complete(make_error_code(Errc::relayUnreachable));
        return;
    }
    onlineWaiters_.push_back({std::move(completion), operation});
}

// Maps a relay-path address back to its slot and peer id. It returns nullopt unless the address
// lies in a relay's range and the peer table has it.
std::optional<std::pair<std::size_t, EndpointId>> EndpointCore::relayPeerOf(const UdpEndpoint& remote) const {
    const auto slot = relaySlotOf(remote);
    if (!slot || !isRelayPeerAddress(remote)) {
        return std::nullopt;
    }
    const auto found = relayPeers_.find(remote.address().to_v6().to_bytes());
    if (!found) {
        return std::nullopt;
    }
    return std::make_pair(*slot, *found);
}

void EndpointCore::onRelayed(std::size_t slot, const EndpointId& from, std::span<const std::uint8_t> datagram) {
    // The sender's id becomes a per-slot IPv6 address. Stale entries are swept first, which frees
    // room before this one is added.
    const UdpEndpoint remote = relayPeerAddress(slot, from);
    const std::uint64_t now = monotonicNow();
    sweepRelayPeers(now);
    // Any sender gets an entry, so its handshake can be answered, but only in the table of
    // unproven peers until a handshake with it completes.
    if (!relayPeers_.heard(remote.address().to_v6().to_bytes(), from, now)) {
        return; // two ids that share the 64 bits of an address: the known one keeps it
    }
    // A relayed datagram is routed as its own batch, so onBatchEnd follows immediately.
    route(*sockets_.front(), true, relayLocalAddress(slot), remote, datagram);
    onBatchEnd();
}

void EndpointCore::relayPeerProven(const UdpEndpoint& remote, const EndpointId& peer) {
    const auto slot = relaySlotOf(remote);
    // The address stands for the id the relay gave as the sender; it must be the key the
    // handshake proved (its 64 bits, which no key search finds for another key): a peer that
    // proves one key while the relay knows it by another does not get an address of its own.
    // Found or not among the unproven (a flood may have pushed it out), the peer is known now.
    if (!slot || !isRelayPeerAddress(remote) || relayPeerAddress(*slot, peer) != remote) {
        return;
    }
    relayPeers_.know(remote.address().to_v6().to_bytes(), peer, monotonicNow());
}

void EndpointCore::sweepRelayPeers(std::uint64_t now) {
    // Ten seconds in the nanosecond units of monotonicNow. Sweeps run at most this often however
    // fast relayed datagrams arrive.
    constexpr std::uint64_t sweepInterval = 10'000'000'000;
    if (now < nextRelaySweep_) {
        return;
    }
    nextRelaySweep_ = now + sweepInterval;
    std::set<RelayPeerTable::Key> inUse;
    for (const auto& connection : connections_) {
        if (const auto remote = connection->relayRemote(); remote && connection->isLive()) {
            inUse.insert(remote->address().to_v6().to_bytes());
        }
    }
    // Entries behind live relay-path connections are passed as in use, so expiry does not take the
    // addresses those connections still send to.
    relayPeers_.expire(now, [&](const RelayPeerTable::Key& key) { return inUse.contains(key); });
}

bool EndpointCore::takeProbe() {
    // One budget for the whole endpoint: however many connections probe, the endpoint sends at
    // most this many probes a second, with bursts of as many.
    constexpr double probesPerSecond = 200;
    const std::uint64_t now = monotonicNow();
    // The first call starts the bucket full. For example, with 0 tokens left, a call 5 ms later
    // adds 5,000,000 × 200 / 1e9 = 1 token and allows one probe.
    if (probeRefill_ == 0) {
        probeTokens_ = probesPerSecond;
    } else {
        probeTokens_ = std::min(probesPerSecond, probeTokens_ + static_cast<double>(now - probeRefill_) *
                                                                    probesPerSecond / 1e9);
    }
    probeRefill_ = now;
    if (probeTokens_ < 1) {
        return false;
    }
    probeTokens_ -= 1;
    return true;
}

void EndpointCore::sendOnPath(const UdpEndpoint& local, const UdpEndpoint& remote,
                              std::span<const std::uint8_t> data, std::size_t segmentSize) {
    if (isRelayAddress(local)) {
        const auto peer = relayPeerOf(remote);
        // A segmentSize of 0 would never advance the loop's offset, so such a send is dropped.
        if (!peer || peer->first >= relays_.size() || segmentSize == 0) {
            return;
        }
        // Each segment becomes its own relay datagram. For example, 3,000 bytes with a segment
        // size of 1,200 go as 1,200, 1,200 and 600.
        for (std::size_t offset = 0; offset < data.size(); offset += segmentSize) {
            relays_[peer->first]->send(peer->second, data.subspan(offset, std::min(segmentSize, data.size() - offset)));
        }
        return;
    }
    // A relay-range remote with a direct local address cannot be reached over plain UDP, so the
    // send is dropped.
    if (isRelayAddress(remote)) {
        return;
    }
    UdpSocket* chosen = nullptr;
    for (auto& socket : sockets_) {
        if (socket->localEndpoint() == local) {
            chosen = socket.get();
            break;
        }
    }
    // Without a socket bound exactly to local, the first socket of the remote's family is used.
    if (chosen == nullptr) {
        chosen = socketFor(remote);
    }
    if (chosen != nullptr) {
        chosen->send(local, remote, data, segmentSize);
    }
}

// Returns the first socket whose family matches, or null if none does.
UdpSocket* EndpointCore::socketFor(const UdpEndpoint& remote) {
    for (auto& socket : sockets_) {
        if (socket->isV6() == remote.address().is_v6()) {
            return socket.get();
        }
    }
    return nullptr;
}

void EndpointCore::sendProbe(const UdpEndpoint& to, std::span<const std::uint8_t> probe) {
    if (UdpSocket* socket = socketFor(to)) {
        socket->send(socket->localEndpoint(), to, probe, probe.size());
    }
}

std::vector<UdpEndpoint> EndpointCore::candidateAddresses() const {
    std::vector<UdpEndpoint> addresses;
    for (const auto& socket : sockets_) {
        const auto bound = socket->localEndpoint();
        // A socket bound to a wildcard address stands for every interface address of its family,
        // each paired with the bound port.
        if (!bound.address().is_unspecified()) {
            addresses.push_back(bound);
            continue;
        }
        for (const auto& interface : interfaceAddresses(bound.address().is_v6())) {
            addresses.emplace_back(interface, bound.port());
        }
    }
    for (const auto& reflexive : reflexive_) {
        if (std::find(addresses.begin(), addresses.end(), reflexive) == addresses.end()) {
            addresses.insert(addresses.begin(), reflexive); // the likeliest to work comes first
        }
    }
    // Reflexive addresses were put at the front, so truncation cuts interface addresses first.
    if (addresses.size() > maxCandidates) {
        addresses.resize(maxCandidates);
    }
    return addresses;
}

std::string EndpointCore::relayUrlOf(const UdpEndpoint& local) const {
    const auto slot = relaySlotOf(local);
    if (!slot || *slot >= relays_.size()) {
        return formatSocketAddress(local);
    }
    return relays_[*slot]->url();
}

PathUpgrade::Timing EndpointCore::pathUpgradeTiming() const {
    PathUpgrade::Timing timing;
    timing.probeInterval = options_.probeInterval;
    timing.punchWindow = options_.punchWindow;
    timing.retryInterval = options_.punchRetryInterval;
    timing.checkInterval = options_.directCheckInterval;
    timing.missesBeforeFallback = options_.directMissesBeforeFallback;
    return timing;
}

void EndpointCore::registerProbeKey(const ProbeKeyId& id, const std::shared_ptr<QuicConnection>& connection) {
    // The entry is overwritten if the id is already registered. It is held weakly, since
    // handleStun locks it, so the table does not keep a connection alive.
    probeKeys_[id] = connection;
}

void EndpointCore::unregisterProbeKey(const ProbeKeyId& id) {
    probeKeys_.erase(id);
}

// Returns true when the datagram is consumed; false sends it on to QUIC routing. A probe whose key
// is unknown, or whose connection has gone, returns false.
bool EndpointCore::handleStun(UdpSocket& socket, const UdpEndpoint& remote, std::span<const std::uint8_t> datagram) {
    if (const auto probe = peekProbe(datagram)) {
        const auto found = probeKeys_.find(probe->keyId);
        if (found != probeKeys_.end()) {
            if (auto connection = found->second.lock()) {
                connection->onProbe(unmapped(remote), datagram, *probe);
                return true;
            }
        }
        return false;
    }
    for (const auto& relay : relays_) {
        const auto server = relay->stunServer();
        if (!server || unmapped(remote) != *server) {
            continue;
        }
        const auto response = quorlin::relay::StunMessage::decodeBindingResponse(datagram);
        // Anything from a relay's STUN server is consumed, even if it does not decode or answers
        // an earlier transaction.
        if (!response || response->transactionId != stunTransaction_) {
            return true;
        }
        const auto& stun = response->mappedAddress;
        std::optional<UdpEndpoint> mapped;
        if (stun.isIpv6) {
            mapped = UdpEndpoint(boost::asio::ip::address_v6(stun.bytes), stun.port);
        } else {
            boost::asio::ip::address_v4::bytes_type bytes;
            // For IPv4 only the first four of the STUN address bytes are used.
            std::copy_n(stun.bytes.begin(), 4, bytes.begin());
            mapped = UdpEndpoint(boost::asio::ip::address_v4(bytes), stun.port);
        }
        const bool fresh = std::find(reflexive_.begin(), reflexive_.end(), *mapped) == reflexive_.end();
        if (fresh) {
            // One public address per family: a new one replaces the old (the NAT moved us).
            std::erase_if(reflexive_, [&](const UdpEndpoint& e) { return e.address().is_v6() == mapped->address().is_v6(); });
            reflexive_.push_back(*mapped);
            // The loop runs over a snapshot of connections_, so it does not depend on the set
            // staying unchanged while each connection sends candidates.
            for (const auto& connection : std::vector(connections_.begin(), connections_.end())) {
                connection->sendCandidates();
            }
        }
        (void)socket;
        return true;
    }
    return false;
}

// Each round draws a new transaction id, so handleStun accepts only answers to the latest request.
// The request goes to the STUN server of every online relay. Then the timer is re-armed;
// expires_after cancels any pending wait, whose handler sees an error and stops, so only one chain
// of rounds runs.
void EndpointCore::askStun() {
    if (closing_) {
        return;
    }
    (void)gnutls_rnd(GNUTLS_RND_NONCE, stunTransaction_.data(), stunTransaction_.size());
    const auto request = quorlin::relay::StunMessage::encodeBindingRequest(stunTransaction_);
    for (const auto& relay : relays_) {
        if (const auto server = relay->stunServer(); server && relay->online()) {
            sendProbe(*server, request);
        }
    }
    stunTimer_.expires_after(options_.stunInterval);
    stunTimer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait, from stopRelays or a re-arm, ends this chain.
        if (!ec) {
            askStun();
        }
    });
}

} // namespace quictransport::detail
