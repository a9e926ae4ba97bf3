#include "QuicTransport/detail/QuicConnection.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/UdpSocket.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>
#include <new>

namespace quictransport::detail {
namespace {

// Connection ids this endpoint issues; 18 bytes leave no room for guessing another's.
constexpr std::size_t cidLength = 18;
// The application error code for a connection refused by the accepting side.
constexpr std::uint64_t refusedCode = 1;
// Receive windows: the initial credit lets a transfer start at full speed on a fast link; ngtcp2
// grows a window up to the maximum when the reader keeps up.
constexpr std::uint64_t initialStreamWindow = 4 * 1024 * 1024;
constexpr std::uint64_t initialConnectionWindow = 6 * 1024 * 1024;
constexpr std::uint64_t maxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t maxConnectionWindow = 24 * 1024 * 1024;
// Spare connection ids the peer may hold, so either side can change paths.
constexpr std::uint64_t activeConnectionIdLimit = 4;

QuicConnection* self(void* userData) {
    return static_cast<QuicConnection*>(userData);
}

void randomBytes(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

ngtcp2_cid randomCid() {
    ngtcp2_cid cid{};
    cid.datalen = cidLength;
    if (gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen) != 0) {
        throw boost::system::system_error(make_error_code(Errc::internalError));
    }
    return cid;
}

int handshakeCompleted(ngtcp2_conn*, void* userData) {
    return self(userData)->onHandshakeCompleted();
}

int streamOpen(ngtcp2_conn*, std::int64_t streamId, void* userData) {
    return self(userData)->onStreamOpen(streamId);
}

int streamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t streamId, std::uint64_t,
               const std::uint8_t* data, std::size_t length, void* userData, void*) {
    return self(userData)->onStreamData(flags, streamId, {data, length});
}

int streamAcked(ngtcp2_conn*, std::int64_t streamId, std::uint64_t offset, std::uint64_t length,
                void* userData, void*) {
    return self(userData)->onStreamAcked(streamId, offset, length);
}

int streamClosed(ngtcp2_conn*, std::uint32_t, std::int64_t streamId, std::uint64_t, void* userData, void*) {
    return self(userData)->onStreamClosed(streamId);
}

int streamReset(ngtcp2_conn*, std::int64_t streamId, std::uint64_t, std::uint64_t, void* userData, void*) {
    return self(userData)->onStreamReset(streamId);
}

int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* userData) {
    self(userData)->onStatelessReset();
    return 0;
}

int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* userData) {
    return self(userData)->onNewConnectionId(cid, token, length);
}

int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    return self(userData)->onRemoveConnectionId(cid);
}

ngtcp2_callbacks callbacksFor(QuicConnection::Role role) {
    ngtcp2_callbacks callbacks{};
    if (role == QuicConnection::Role::dialler) {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.handshake_completed = handshakeCompleted;
    callbacks.stream_open = streamOpen;
    callbacks.recv_stream_data = streamData;
    callbacks.acked_stream_data_offset = streamAcked;
    callbacks.stream_close = streamClosed;
    callbacks.stream_reset = streamReset;
    callbacks.recv_stateless_reset = statelessReset;
    callbacks.rand = randomBytes;
    callbacks.get_new_connection_id = newConnectionId;
    callbacks.remove_connection_id = removeConnectionId;
    return callbacks;
}

ngtcp2_path pathOf(const UdpEndpoint& local, const UdpEndpoint& remote) {
    return ngtcp2_path{
        {const_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
        {const_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
        nullptr};
}

UdpEndpoint endpointOf(const ngtcp2_addr& address) {
    UdpEndpoint endpoint;
    if (address.addrlen <= endpoint.capacity()) {
        std::memcpy(endpoint.data(), address.addr, address.addrlen);
        endpoint.resize(address.addrlen);
    }
    return endpoint;
}

} // namespace

QuicConnection::QuicConnection(EndpointCore& core, UdpSocket& socket, Role role, std::string alpn)
    : core_(core), socket_(&socket), role_(role), alpn_(std::move(alpn)), timer_(core.io()) {
    connRef_.user_data = static_cast<TlsPeer*>(this);
}

QuicConnection::~QuicConnection() {
    // The session refers to the connection through connRef_; ngtcp2 goes first.
    conn_.reset();
    session_.reset();
}

std::shared_ptr<QuicConnection> QuicConnection::dial(EndpointCore& core, UdpSocket& socket,
                                                     const UdpEndpoint& remote,
                                                     const EndpointId& expectedPeer, const std::string& alpn,
                                                     std::shared_ptr<DialGroup> group) {
    std::shared_ptr<QuicConnection> connection(new QuicConnection(core, socket, Role::dialler, alpn));
    connection->expectedPeer_ = expectedPeer;
    connection->dialGroup_ = std::move(group);
    // A dialled connection answers from whatever source the kernel picks; it presents the socket's
    // own address to ngtcp2 for every datagram, so a multi-homed host never confuses its paths.
    connection->pathLocal_ = socket.localEndpoint();
    const ngtcp2_cid dcid = randomCid();
    const ngtcp2_cid scid = randomCid();
    connection->setUp(dcid, scid, connection->pathLocal_, remote, NGTCP2_PROTO_VER_V1, nullptr);
    core.registerCid(scid, connection);
    return connection;
}

std::shared_ptr<QuicConnection> QuicConnection::accept(EndpointCore& core, UdpSocket& socket,
                                                       const UdpEndpoint& local, const UdpEndpoint& remote,
                                                       const ngtcp2_pkt_hd& header) {
    std::shared_ptr<QuicConnection> connection(
        new QuicConnection(core, socket, Role::acceptor, core.options().alpn));
    const ngtcp2_cid scid = randomCid();
    connection->setUp(header.scid, scid, local, remote, header.version, &header);
    connection->originalDcid_ = header.dcid;
    core.registerCid(scid, connection);
    core.registerCid(header.dcid, connection);
    return connection;
}

void QuicConnection::setUp(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const UdpEndpoint& local,
                           const UdpEndpoint& remote, std::uint32_t version,
                           const ngtcp2_pkt_hd* clientHeader) {
    const auto& options = core_.options();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = monotonicNow();
    settings.handshake_timeout = nanoseconds(options.handshakeTimeout);
    settings.max_stream_window = maxStreamWindow;
    settings.max_window = maxConnectionWindow;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = initialStreamWindow;
    params.initial_max_stream_data_bidi_remote = initialStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = initialConnectionWindow;
    // The dialling side opens the connection's one stream; the accepting side opens none.
    params.initial_max_streams_bidi = role_ == Role::acceptor ? 1 : 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = nanoseconds(options.idleTimeout);
    params.active_connection_id_limit = activeConnectionIdLimit;

    const ngtcp2_callbacks callbacks = callbacksFor(role_);
    const ngtcp2_path path = pathOf(local, remote);
    ngtcp2_conn* raw = nullptr;
    int rv = 0;
    if (clientHeader == nullptr) {
        rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                    nullptr, this);
    } else {
        params.original_dcid = clientHeader->dcid;
        params.stateless_reset_token_present = 1;
        core_.resetToken(params.stateless_reset_token, scid);
        rv = ngtcp2_conn_server_new(&raw, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                    nullptr, this);
    }
    if (rv != 0) {
        throw boost::system::system_error(make_error_code(Errc::internalError));
    }
    conn_.reset(raw);
    session_ = core_.tls().createSession(role_ == Role::acceptor, alpn_, &connRef_);
    ngtcp2_conn_set_tls_native_handle(raw, session_.get());
    ngtcp2_conn_set_keep_alive_timeout(raw, nanoseconds(options.keepAliveInterval));
}

bool QuicConnection::acceptPeerKey(const EndpointId& peer) noexcept {
    if (role_ == Role::dialler && peer != expectedPeer_) {
        peerIdMismatch_ = true;
        return false;
    }
    peerId_ = peer;
    peerKnown_ = true;
    return true;
}

int QuicConnection::onHandshakeCompleted() noexcept {
    // The verify callback ran inside the handshake; without it the peer proved nothing.
    if (!peerKnown_) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_.get(), &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != alpn_) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    handshakeEvent_ = true;
    return 0;
}

int QuicConnection::onStreamOpen(std::int64_t streamId) noexcept {
    // The stream limits admit only the dialler's first bidirectional stream.
    if (role_ == Role::acceptor && streamId_ < 0) {
        streamId_ = streamId;
        peerStreamOpened_ = true;
        streamOpenDeadline_ = UINT64_MAX;
    }
    return 0;
}

int QuicConnection::onStreamData(std::uint32_t flags, std::int64_t streamId,
                                 std::span<const std::uint8_t> data) noexcept {
    if (streamId != streamId_) {
        return 0;
    }
    try {
        rx_.append(data);
    } catch (const std::bad_alloc&) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
        rx_.finish();
    }
    return 0;
}

int QuicConnection::onStreamAcked(std::int64_t streamId, std::uint64_t offset,
                                  std::uint64_t length) noexcept {
    if (streamId != streamId_) {
        return 0;
    }
    tx_.acknowledge(offset, length);
    // An acknowledgement that reaches the final size covers the FIN when the FIN travelled with
    // the last bytes; a FIN sent on its own is acknowledged as an empty range at the final size.
    if (finSent_ && offset + length == finalSize_ && (length == 0 || finWithData_)) {
        finAcked_ = true;
    }
    return 0;
}

int QuicConnection::onStreamClosed(std::int64_t streamId) noexcept {
    if (streamId == streamId_) {
        streamClosed_ = true;
    }
    return 0;
}

int QuicConnection::onStreamReset(std::int64_t streamId) noexcept {
    if (streamId == streamId_) {
        rx_.reset();
    }
    return 0;
}

int QuicConnection::onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) noexcept {
    auto me = weak_from_this().lock();
    if (!me || length > NGTCP2_MAX_CIDLEN) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = length;
    if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    core_.resetToken(token, *cid);
    try {
        core_.registerCid(*cid, me);
    } catch (const std::bad_alloc&) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int QuicConnection::onRemoveConnectionId(const ngtcp2_cid* cid) noexcept {
    core_.unregisterCid(*cid);
    return 0;
}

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
    const ngtcp2_path path = pathOf(role_ == Role::dialler ? pathLocal_ : local, remote);
    ngtcp2_pkt_info info{};
    const int rv =
        ngtcp2_conn_read_pkt(conn_.get(), &path, &info, datagram.data(), datagram.size(), monotonicNow());
    if (rv != 0) {
        handleReadError(rv);
    }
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
        return make_error_code(close.error_code == refusedCode ? Errc::connectionRefused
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
    closeNow(refusedCode, make_error_code(Errc::connectionRefused));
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
    if (now >= streamOpenDeadline_) {
        refuse();
        return;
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
    flush();
}

std::uint64_t QuicConnection::nextDeadline() const noexcept {
    if (state_ == State::closing || state_ == State::draining) {
        return closeDeadline_;
    }
    if (!isLive()) {
        return UINT64_MAX;
    }
    return std::min({ngtcp2_conn_get_expiry(conn_.get()), lingerDeadline_, streamOpenDeadline_});
}

void QuicConnection::armTimer() {
    const std::uint64_t deadline = nextDeadline();
    // ngtcp2's deadline moves later with nearly every acknowledgement; a timer that fires early
    // costs one wake-up, re-arming it on every flush costs a system call each time. So it is
    // only ever brought forward; an early expiry re-arms it for the real deadline.
    if (deadline == UINT64_MAX || (armedDeadline_ != 0 && deadline >= armedDeadline_)) {
        return;
    }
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

void QuicConnection::publishPaths() {
    if (state_ != State::established) {
        return;
    }
    const ngtcp2_path* path = ngtcp2_conn_get_path(conn_.get());
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
    const std::uint64_t rttMicros = stat.smoothed_rtt / 1000;
    const UdpEndpoint remote = endpointOf(path->remote);
    if (!paths_.empty() && remote == publishedRemote_ && rttMicros == publishedRttMicros_) {
        return;
    }
    const bool moved = paths_.empty() || remote != publishedRemote_;
    publishedRemote_ = remote;
    publishedRttMicros_ = rttMicros;
    if (!moved) {
        std::lock_guard lock(pathMutex_);
        paths_.front().roundTripTime = std::chrono::microseconds(rttMicros);
        return;
    }
    PathInfo info;
    info.selected = true;
    info.kind = PathKind::direct;
    info.localAddress = formatSocketAddress(endpointOf(path->local));
    info.remoteAddress = formatSocketAddress(remote);
    info.roundTripTime = std::chrono::microseconds(rttMicros);
    std::lock_guard lock(pathMutex_);
    paths_.assign(1, std::move(info));
}

void QuicConnection::clearPaths() {
    std::lock_guard lock(pathMutex_);
    paths_.clear();
}

std::vector<PathInfo> QuicConnection::paths() const {
    std::lock_guard lock(pathMutex_);
    return paths_;
}

void QuicConnection::sendTrain(const ngtcp2_path& path, std::span<const std::uint8_t> data,
                               std::size_t segmentSize) {
    socket_->send(endpointOf(path.local), endpointOf(path.remote), data, segmentSize);
}

} // namespace quictransport::detail
