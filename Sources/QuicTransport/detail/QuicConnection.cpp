// Receiving, closing, timers and paths of a QuicConnection.
#include "QuicTransport/detail/QuicConnection.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/NgtcpPath.hpp"
#include "QuicTransport/detail/UdpSocket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace quictransport::detail {

void QuicConnection::receive(const UdpEndpoint& local, const UdpEndpoint& remote,
                             std::span<const std::uint8_t> datagram) {
    if (state_ == State::closing) {
        // Answer a peer that keeps sending with our close again, less often the longer it goes on.
        ++packetsWhileClosing_;
        if ((packetsWhileClosing_ & (packetsWhileClosing_ - 1)) == 0 && !closePacket_.empty()) {
            sendTrain(closePath_.path, closePacket_, closePacket_.size());
        }
        return;
    }
    if (!isLive()) {
        return;
    }
    const ngtcp2_path path = pathOf(local, remote);
    ngtcp2_pkt_info info{};
    lastReceive_ = monotonicNow();
    if (firstReceive_ == 0) {
        firstReceive_ = lastReceive_;
    }
    const int rv =
        ngtcp2_conn_read_pkt(conn_.get(), &path, &info, datagram.data(), datagram.size(), lastReceive_);
    if (rv != 0) {
        handleReadError(rv);
    }
}

bool QuicConnection::peerAt(const UdpEndpoint& remote) const {
    return state_ == State::established && endpointOf(ngtcp2_conn_get_path(conn_.get())->remote) == remote;
}

bool QuicConnection::takeStatelessReset(const UdpEndpoint& local, const UdpEndpoint& remote,
                                        std::span<const std::uint8_t> datagram) {
    if (!peerAt(remote)) {
        return false;
    }
    // ngtcp2 checks the token against the ids the peer issued, on the path they are used on; a
    // datagram that is no reset fails to decrypt and is dropped. It proves nothing about the
    // peer, so it does not count as something received.
    const ngtcp2_path path = pathOf(local, remote);
    ngtcp2_pkt_info info{};
    const int rv =
        ngtcp2_conn_read_pkt(conn_.get(), &path, &info, datagram.data(), datagram.size(), monotonicNow());
    if (rv != 0) {
        handleReadError(rv);
    }
    return statelessReset_;
}

void QuicConnection::handleReadError(int error) {
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    switch (error) {
    case NGTCP2_ERR_DRAINING:
        enterDraining();
        return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
        finalize(state_ == State::handshaking ? make_error_code(Errc::handshakeFailed)
                                              : make_error_code(Errc::connectionClosed));
        return;
    case NGTCP2_ERR_CRYPTO: {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, alert, nullptr, 0);
        // 120 is TLS no_application_protocol.
        closeWithError(close, peerIdMismatch_ ? make_error_code(Errc::peerIdMismatch)
                              : alert == 120  ? make_error_code(Errc::alpnRefused)
                                              : make_error_code(Errc::handshakeFailed));
        return;
    }
    default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
        closeWithError(close, state_ == State::handshaking ? make_error_code(Errc::handshakeFailed)
                                                           : make_error_code(Errc::internalError));
        return;
    }
}

ErrorCode QuicConnection::peerCloseReason() const {
    if (statelessReset_) {
        return make_error_code(Errc::statelessReset);
    }
    ngtcp2_connection_close_error close;
    ngtcp2_conn_get_connection_close_error(conn_.get(), &close);
    const bool handshaking = state_ == State::handshaking;
    if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        return make_error_code(close.error_code == refusedApplicationCode ? Errc::connectionRefused
                                                                          : Errc::connectionClosed);
    }
    if (close.error_code == (NGTCP2_CRYPTO_ERROR | 120)) {
        return make_error_code(Errc::alpnRefused);
    }
    if (close.error_code == NGTCP2_CONNECTION_REFUSED) {
        return make_error_code(Errc::connectionRefused);
    }
    if (handshaking) {
        return make_error_code(Errc::handshakeFailed);
    }
    return make_error_code(Errc::connectionClosed);
}

void QuicConnection::closeNow(std::uint64_t applicationCode, ErrorCode reason) {
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_set_application_error(&close, applicationCode, nullptr, 0);
    closeWithError(close, reason);
}

void QuicConnection::refuse() {
    closeNow(refusedApplicationCode, make_error_code(Errc::connectionRefused));
}

void QuicConnection::closeWithError(const ngtcp2_connection_close_error& error, ErrorCode reason) {
    if (!isLive()) {
        return;
    }
    closePacket_.resize(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage_zero(&closePath_);
    ngtcp2_pkt_info info{};
    const auto written =
        ngtcp2_conn_write_connection_close(conn_.get(), &closePath_.path, &info, closePacket_.data(),
                                           closePacket_.size(), &error, monotonicNow());
    if (written > 0) {
        closePacket_.resize(static_cast<std::size_t>(written));
        sendTrain(closePath_.path, closePacket_, closePacket_.size());
    } else {
        closePacket_.clear();
    }
    state_ = State::closing;
    startClosingPeriod(reason);
}

void QuicConnection::enterDraining() {
    if (!isLive()) {
        return;
    }
    const ErrorCode reason = peerCloseReason();
    state_ = State::draining;
    startClosingPeriod(reason);
}

void QuicConnection::startClosingPeriod(ErrorCode reason) {
    closeReason_ = reason;
    clearPaths();
    failOperations(reason);
    dropSendBuffer();
    core_.connectionClosed(shared_from_this(), reason);
    // Late packets of the peer are absorbed for three probe timeouts (RFC 9000, 10.2), unless
    // the endpoint is going away.
    const std::uint64_t now = monotonicNow();
    closeDeadline_ = core_.closing() ? now : now + 3 * ngtcp2_conn_get_pto(conn_.get());
    armTimer();
}

void QuicConnection::finalize(ErrorCode reason) {
    if (state_ == State::closed) {
        return;
    }
    auto me = shared_from_this();
    if (isLive()) {
        state_ = State::closed;
        closeReason_ = reason;
        clearPaths();
        failOperations(reason);
        core_.connectionClosed(me, reason);
    }
    dropSendBuffer();
    state_ = State::closed;
    timer_.cancel();
    std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_.get()));
    ids.resize(ngtcp2_conn_get_scid(conn_.get(), ids.data()));
    for (const auto& cid : ids) {
        core_.unregisterCid(cid);
    }
    if (originalDcid_) {
        core_.unregisterCid(*originalDcid_);
    }
    if (upgrade_) {
        core_.unregisterProbeKey(own_.keyId);
    }
    dialGroup_.reset();
    core_.connectionRemoved(me);
}

void QuicConnection::onTimer() {
    const std::uint64_t now = monotonicNow();
    if (state_ == State::closing || state_ == State::draining) {
        if (now >= closeDeadline_) {
            finalize(closeReason_);
        } else {
            armTimer();
        }
        return;
    }
    if (!isLive()) {
        return;
    }
    if (now >= lingerDeadline_) {
        closeNow(0, make_error_code(Errc::connectionClosed));
        return;
    }
    if (now >= streamOpenDeadline_ || now >= halfOpenDeadline()) {
        // Judge the peer silent only on what has arrived: its answer may wait unread.
        auto me = shared_from_this();
        core_.readArrived();
        if (!isLive()) {
            return;
        }
        const std::uint64_t after = monotonicNow();
        if (after >= streamOpenDeadline_) {
            refuse();
            return;
        }
        if (after >= halfOpenDeadline()) {
            // Nothing is sent: the peer is not listening, and one that is will start afresh.
            finalize(make_error_code(Errc::handshakeTimeout));
            return;
        }
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finalize(make_error_code(Errc::idleTimeout));
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finalize(make_error_code(Errc::handshakeTimeout));
        return;
    }
    if (rv != 0) {
        ngtcp2_connection_close_error close;
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, rv, nullptr, 0);
        closeWithError(close, make_error_code(Errc::internalError));
        return;
    }
    publishPaths();
    serviceUpgrade(now);
    flush();
}

std::uint64_t QuicConnection::nextDeadline() const noexcept {
    if (state_ == State::closing || state_ == State::draining) {
        return closeDeadline_;
    }
    if (!isLive()) {
        return UINT64_MAX;
    }
    return std::min({ngtcp2_conn_get_expiry(conn_.get()), lingerDeadline_, streamOpenDeadline_,
                     halfOpenDeadline(), upgrade_ ? upgrade_->nextDeadline() : UINT64_MAX});
}

std::uint64_t QuicConnection::halfOpenDeadline() const noexcept {
    if (role_ != Role::acceptor || state_ != State::handshaking || lastReceive_ == 0) {
        return UINT64_MAX;
    }
    // Until the peer acknowledges something of ours (the first RTT sample), packets from it
    // prove nothing: a replayed Initial would otherwise keep the slot for the whole handshake.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
    const std::uint64_t since = stat.first_rtt_sample_ts == UINT64_MAX ? firstReceive_ : lastReceive_;
    return since + nanoseconds(core_.options().halfOpenTimeout);
}

void QuicConnection::armTimer() {
    const std::uint64_t deadline = nextDeadline();
    // ngtcp2's deadline moves later with nearly every acknowledgement; a timer that fires early
    // costs one wake-up, re-arming it on every flush costs a system call each time. So it is
    // only ever brought forward; an early expiry re-arms it for the real deadline.
    if (deadline == UINT64_MAX || (armedDeadline_ != 0 && deadline >= armedDeadline_)) {
        return;
    }
    // About half the deadlines are due already when a burst ends (an acknowledgement or a paced
    // packet). Arming the timer for them costs two timer system calls and a turn of the poller;
    // running the expiry after this turn's work costs nothing. Only a few times in a row, so a
    // deadline that stays due cannot keep the thread from polling its sockets.
    if (deadline <= monotonicNow() && dueInARow_ < maxDueInARow) {
        if (!expiryQueued_) {
            expiryQueued_ = true;
            ++dueInARow_;
            boost::asio::post(core_.io(), [weak = weak_from_this()] {
                if (auto me = weak.lock()) {
                    me->expiryQueued_ = false;
                    me->onTimer();
                }
            });
        }
        return;
    }
    dueInARow_ = 0;
    armedDeadline_ = deadline;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        if (auto me = weak.lock()) {
            me->armedDeadline_ = 0;
            me->onTimer();
        }
    });
}

void QuicConnection::clearPaths() {
    replacePaths({});
}

namespace {

// Whether a reader of the paths, who sees round-trip times to the whole millisecond, would see
// a difference.
bool differ(const std::vector<PathInfo>& before, const std::vector<PathInfo>& after) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    return !std::equal(before.begin(), before.end(), after.begin(), after.end(),
                       [](const PathInfo& a, const PathInfo& b) {
                           return a.selected == b.selected && a.kind == b.kind &&
                                  a.localAddress == b.localAddress && a.remoteAddress == b.remoteAddress &&
                                  duration_cast<milliseconds>(a.roundTripTime) ==
                                      duration_cast<milliseconds>(b.roundTripTime);
                       });
}

} // namespace

void QuicConnection::replacePaths(std::vector<PathInfo> paths) {
    std::shared_ptr<const std::function<void()>> observer;
    {
        std::lock_guard lock(pathMutex_);
        const bool changed = differ(paths_, paths);
        paths_ = std::move(paths);
        if (changed)
            observer = pathObserver_;
    }
    if (observer && *observer)
        (*observer)();
}

void QuicConnection::onPathsChanged(std::function<void()> observer) {
    auto installed = std::make_shared<const std::function<void()>>(std::move(observer));
    std::lock_guard lock(pathMutex_);
    pathObserver_ = std::move(installed);
}

std::vector<PathInfo> QuicConnection::paths() const {
    std::lock_guard lock(pathMutex_);
    return paths_;
}

void QuicConnection::sendTrain(const ngtcp2_path& path, std::span<const std::uint8_t> data,
                               std::size_t segmentSize) {
    core_.sendOnPath(endpointOf(path.local), endpointOf(path.remote), data, segmentSize);
}

} // namespace quictransport::detail
