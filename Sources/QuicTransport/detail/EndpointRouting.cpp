// The endpoint's receive path: finding the connection a datagram belongs to, admitting new
// ones, and answering datagrams for connections this endpoint does not know.
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/RelayPaths.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quictransport::detail {
namespace {

// Stateless resets answer stray packets at most this often per source, so the endpoint cannot be
// used to reflect traffic at someone, and one source cannot spend the answers that the peers of a
// restarted endpoint need. A source's share covers the connections of a few devices behind one
// address.
constexpr std::uint32_t maxResetsPerSourcePerSecond = 16;
// Sources answered in one second; the ones beyond wait for the next.
constexpr std::size_t maxResetSourcesPerSecond = 256;
// The smallest stateless reset: five unpredictable bytes and the 16-byte token.
constexpr std::size_t smallestReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::uint64_t oneSecond = 1'000'000'000;
// A Retry token is good for one round trip; ten seconds cover the slowest path and a dialler
// that retransmits its Initial late.
constexpr std::uint64_t retryTokenLifetime = 10 * oneSecond;

} // namespace

EndpointCore::CidKey EndpointCore::keyOf(const std::uint8_t* data, std::size_t length) noexcept {
    CidKey key;
    key.length = std::min(length, key.bytes.size());
    std::memcpy(key.bytes.data(), data, key.length);
    return key;
}

std::size_t EndpointCore::CidKeyHash::operator()(const CidKey& key) const noexcept {
    // The ids here are random ones this endpoint issued, plus the first id of each accepted
    // peer (at most the pending-handshake cap of them): their first bytes hash well enough.
    std::size_t hash = key.length;
    std::memcpy(&hash, key.bytes.data(), std::min(sizeof hash, key.length));
    return hash ^ key.length;
}

void EndpointCore::onDatagram(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                              std::span<const std::uint8_t> datagram) {
    // STUN-shaped datagrams are probes or the relay's STUN answers; anything else that carries the
    // cookie (a greased QUIC short header can) is QUIC after all.
    if (looksLikeStun(datagram) && handleStun(socket, remote, datagram)) {
        return;
    }
    route(socket, false, local, remote, datagram);
}

void EndpointCore::route(UdpSocket& socket, bool relayed, const UdpEndpoint& local, const UdpEndpoint& remote,
                         std::span<const std::uint8_t> datagram) {
    ngtcp2_version_cid header{};
    const int rv =
        ngtcp2_pkt_decode_version_cid(&header, datagram.data(), datagram.size(), QuicConnection::cidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        answerUnknown(socket, local, remote, datagram, header, true);
        return;
    }
    if (rv != 0) {
        return;
    }
    const auto found = byCid_.find(keyOf(header.dcid, header.dcidlen));
    if (found == byCid_.end()) {
        if ((datagram[0] & 0x80) != 0) {
            acceptInitial(socket, local, remote, datagram);
        } else if (!takenAsReset(socket, relayed, local, remote, datagram)) {
            answerUnknown(socket, local, remote, datagram, header, false);
        }
        return;
    }
    const auto connection = found->second;
    // A dialled connection knows its direct paths by the socket's own address.
    const bool ownAddress = relayed || connection->role() == QuicConnection::Role::acceptor;
    connection->receive(ownAddress ? local : socket.localEndpoint(), remote, datagram);
    if (!connection->touched) {
        connection->touched = true;
        touched_.push_back(connection);
    }
}

bool EndpointCore::takenAsReset(UdpSocket& socket, bool relayed, const UdpEndpoint& local,
                                const UdpEndpoint& remote, std::span<const std::uint8_t> datagram) {
    // A stateless reset looks like a short packet for an unknown id; only a connection whose peer
    // sits at the sender's address can tell by the token whether it is one.
    if (datagram.size() < smallestReset) {
        return false;
    }
    std::vector<std::shared_ptr<QuicConnection>> candidates;
    for (const auto& connection : connections_) {
        if ((relayed || &connection->socket() == &socket) && connection->peerAt(remote)) {
            candidates.push_back(connection);
        }
    }
    for (const auto& connection : candidates) {
        const bool ownAddress = relayed || connection->role() == QuicConnection::Role::acceptor;
        if (connection->takeStatelessReset(ownAddress ? local : socket.localEndpoint(), remote, datagram)) {
            return true;
        }
    }
    return false;
}

void EndpointCore::readArrived() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        sockets_[i]->readArrived();
    }
}

void EndpointCore::onBatchEnd() {
    auto batch = std::move(touched_);
    touched_.clear();
    for (auto& connection : batch) {
        connection->touched = false;
        connection->afterReceive();
    }
}

void EndpointCore::acceptInitial(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                                 std::span<const std::uint8_t> datagram) {
    // Ignored rather than refused: the peer retransmits and gets in once a slot is free.
    if (closing_ || pendingHandshakes_ >= options_.maxPendingHandshakes) {
        return;
    }
    const auto from = pendingByAddress_.find(remote.address());
    const PendingFrom counts = from == pendingByAddress_.end() ? PendingFrom{} : from->second;
    if (counts.all >= options_.maxPendingHandshakesPerAddress) {
        return;
    }
    ngtcp2_pkt_hd header{};
    if (datagram.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE ||
        ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0 || header.type != NGTCP2_PKT_INITIAL) {
        return;
    }
    std::optional<ngtcp2_cid> originalDcid;
    if (header.token.len != 0) {
        originalDcid = validatedRetry(remote, header);
        if (!originalDcid && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            // Forged, expired or from another address: dropped, as a stranger's Initial would be.
            return;
        }
    }
    if (!originalDcid && (pendingHandshakes_ >= options_.retryThreshold ||
                          counts.unvalidated >= options_.unvalidatedPerAddress)) {
        sendRetry(socket, local, remote, header);
        return;
    }
    std::shared_ptr<QuicConnection> connection;
    try {
        connection = QuicConnection::accept(*this, socket, local, remote, header,
                                            originalDcid ? &*originalDcid : nullptr);
    } catch (const std::exception&) {
        return;
    }
    connections_.insert(connection);
    connection->countedPending = true;
    connection->sourceAddress = remote.address();
    connection->validatedAddress = originalDcid.has_value();
    ++pendingHandshakes_;
    auto& pending = pendingByAddress_[remote.address()];
    ++pending.all;
    if (!originalDcid) {
        ++pending.unvalidated;
    }
    connection->receive(local, remote, datagram);
    if (!connection->touched) {
        connection->touched = true;
        touched_.push_back(connection);
    }
}

std::optional<ngtcp2_cid> EndpointCore::validatedRetry(const UdpEndpoint& remote,
                                                       const ngtcp2_pkt_hd& header) const {
    if (header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        return std::nullopt;
    }
    ngtcp2_cid original{};
    const int rv = ngtcp2_crypto_verify_retry_token(
        &original, header.token.base, header.token.len, retrySecret_.data(), retrySecret_.size(),
        header.version, reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
        static_cast<ngtcp2_socklen>(remote.size()), &header.dcid, retryTokenLifetime, monotonicNow());
    if (rv != 0) {
        return std::nullopt;
    }
    return original;
}

void EndpointCore::sendRetry(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                             const ngtcp2_pkt_hd& header) {
    (void)socket; // answered on the path it came by, which may be a relay
    // The Initial filled a padded datagram of at least 1,200 bytes, so the Retry, far smaller,
    // can never amplify traffic towards a forged source.
    ngtcp2_cid retryScid{};
    retryScid.datalen = QuicConnection::cidLength;
    if (gnutls_rnd(GNUTLS_RND_NONCE, retryScid.data, retryScid.datalen) != 0) {
        return;
    }
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const ngtcp2_ssize tokenLength = ngtcp2_crypto_generate_retry_token(
        token.data(), retrySecret_.data(), retrySecret_.size(), header.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size()),
        &retryScid, &header.dcid, monotonicNow());
    if (tokenLength < 0) {
        return;
    }
    std::array<std::uint8_t, 256> packet{};
    const ngtcp2_ssize written =
        ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid, &retryScid,
                                  &header.dcid, token.data(), static_cast<std::size_t>(tokenLength));
    if (written > 0) {
        sendOnPath(local, remote, {packet.data(), static_cast<std::size_t>(written)},
                   static_cast<std::size_t>(written));
    }
}

void EndpointCore::answerUnknown(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                                 std::span<const std::uint8_t> datagram, const ngtcp2_version_cid& header,
                                 bool versionNegotiation) {
    (void)socket; // answered on the path it came by, which may be a relay
    std::array<std::uint8_t, 256> packet{};
    ngtcp2_ssize written = 0;
    if (versionNegotiation) {
        // Only a padded client Initial earns an answer, which is then no larger than it.
        if (datagram.size() < 1200 || !takeResetBudget(remote)) {
            return;
        }
        const std::uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
        std::uint8_t unused = 0;
        (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        written =
            ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, header.scid,
                                                 header.scidlen, header.dcid, header.dcidlen, supported, 1);
    } else {
        // A reset is always shorter than what triggered it, so two endpoints cannot loop on
        // resets; any short packet that leaves room for the smallest reset gets one, so a peer
        // learns of a restart from its next keep-alive or small request.
        if (datagram.size() <= smallestReset || header.dcidlen != QuicConnection::cidLength ||
            !takeResetBudget(remote)) {
            return;
        }
        ngtcp2_cid cid{};
        cid.datalen = header.dcidlen;
        std::memcpy(cid.data, header.dcid, header.dcidlen);
        std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
        resetToken(token.data(), cid);
        // One byte shorter than the trigger, up to a size that hides it among ordinary packets.
        const std::size_t length = std::min<std::size_t>(datagram.size() - 1, 64);
        std::array<std::uint8_t, 64> random{};
        const std::size_t randomLength = length - NGTCP2_STATELESS_RESET_TOKENLEN;
        (void)gnutls_rnd(GNUTLS_RND_NONCE, random.data(), randomLength);
        written = ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(),
                                                   randomLength);
    }
    if (written > 0) {
        sendOnPath(local, remote, {packet.data(), static_cast<std::size_t>(written)},
                   static_cast<std::size_t>(written));
    }
}

bool EndpointCore::takeResetBudget(const UdpEndpoint& remote) {
    const std::uint64_t now = monotonicNow();
    if (now - resetWindowStart_ >= oneSecond) {
        resetWindowStart_ = now;
        resetsBySource_.clear();
    }
    auto source = remote.address();
    // A relayed peer's address stands for its id, whose whole address is its own.
    if (source.is_v6() && !source.to_v6().is_v4_mapped() && !isRelayAddress(remote)) {
        auto bytes = source.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        source = boost::asio::ip::address_v6(bytes);
    }
    auto found = resetsBySource_.find(source);
    if (found == resetsBySource_.end()) {
        if (resetsBySource_.size() >= maxResetSourcesPerSecond) {
            return false;
        }
        found = resetsBySource_.emplace(source, 0).first;
    }
    if (found->second >= maxResetsPerSourcePerSecond) {
        return false;
    }
    ++found->second;
    return true;
}

void EndpointCore::registerCid(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnection>& connection) {
    byCid_[keyOf(cid.data, cid.datalen)] = connection;
}

void EndpointCore::unregisterCid(const ngtcp2_cid& cid) {
    byCid_.erase(keyOf(cid.data, cid.datalen));
}

void EndpointCore::resetToken(std::uint8_t* token, const ngtcp2_cid& cid) const {
    (void)ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_.data(), resetSecret_.size(), &cid);
}

} // namespace quictransport::detail
