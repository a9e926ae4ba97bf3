// Creating a QuicConnection and the callbacks through which ngtcp2 and GnuTLS report to it.
#include "QuicTransport/detail/QuicConnection.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/NgtcpPath.hpp"
#include "QuicTransport/detail/UdpSocket.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>
#include <new>

namespace quictransport::detail {
namespace {

// Receive windows: the initial credit lets a transfer start at full speed on a fast link; ngtcp2
// grows a window up to the maximum when the reader keeps up.
constexpr std::uint64_t initialStreamWindow = 4 * 1024 * 1024;
constexpr std::uint64_t initialConnectionWindow = 6 * 1024 * 1024;
constexpr std::uint64_t maxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t maxConnectionWindow = 24 * 1024 * 1024;
// Spare connection ids the peer may hold, so either side can change paths.
constexpr std::uint64_t activeConnectionIdLimit = 4;
// Candidate messages travel in DATAGRAM frames; the largest is far smaller than this, and a
// frame of this size fits the smallest packet QUIC allows.
constexpr std::uint64_t maxDatagramFrameSize = 1200;

QuicConnection* self(void* userData) {
    return static_cast<QuicConnection*>(userData);
}

void randomBytes(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

ngtcp2_cid randomCid() {
    ngtcp2_cid cid{};
    cid.datalen = QuicConnection::cidLength;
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

int handshakeConfirmed(ngtcp2_conn*, void* userData) {
    self(userData)->onHandshakeConfirmed();
    return 0;
}

int receiveDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* userData) {
    return self(userData)->onDatagram({data, length});
}

int datagramAcked(ngtcp2_conn*, std::uint64_t id, void* userData) {
    return self(userData)->onDatagramAcked(id);
}

int datagramLost(ngtcp2_conn*, std::uint64_t id, void* userData) {
    return self(userData)->onDatagramLost(id);
}

int pathValidation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result result,
                   void* userData) {
    return self(userData)->onPathValidation(path, result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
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
    callbacks.handshake_confirmed = handshakeConfirmed;
    callbacks.recv_datagram = receiveDatagram;
    callbacks.ack_datagram = datagramAcked;
    callbacks.lost_datagram = datagramLost;
    callbacks.path_validation = pathValidation;
    return callbacks;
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
                                                     const UdpEndpoint& local, const UdpEndpoint& remote,
                                                     const EndpointId& expectedPeer, const std::string& alpn,
                                                     std::shared_ptr<DialGroup> group) {
    std::shared_ptr<QuicConnection> connection(new QuicConnection(core, socket, Role::dialler, alpn));
    connection->expectedPeer_ = expectedPeer;
    connection->dialGroup_ = std::move(group);
    // A dialled connection answers from whatever source the kernel picks; it presents the socket's
    // own address to ngtcp2 for every datagram, so a multi-homed host never confuses its paths.
    // A dial through a relay presents the relay's synthetic address instead.
    connection->pathLocal_ = local;
    const ngtcp2_cid dcid = randomCid();
    const ngtcp2_cid scid = randomCid();
    connection->setUp(dcid, scid, connection->pathLocal_, remote, NGTCP2_PROTO_VER_V1, nullptr, nullptr);
    core.registerCid(scid, connection);
    return connection;
}

std::shared_ptr<QuicConnection> QuicConnection::accept(EndpointCore& core, UdpSocket& socket,
                                                       const UdpEndpoint& local, const UdpEndpoint& remote,
                                                       const ngtcp2_pkt_hd& header,
                                                       const ngtcp2_cid* retriedFrom) {
    std::shared_ptr<QuicConnection> connection(
        new QuicConnection(core, socket, Role::acceptor, core.options().alpn));
    const ngtcp2_cid scid = randomCid();
    connection->setUp(header.scid, scid, local, remote, header.version, &header, retriedFrom);
    connection->originalDcid_ = header.dcid;
    core.registerCid(scid, connection);
    core.registerCid(header.dcid, connection);
    return connection;
}

void QuicConnection::setUp(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const UdpEndpoint& local,
                           const UdpEndpoint& remote, std::uint32_t version,
                           const ngtcp2_pkt_hd* clientHeader, const ngtcp2_cid* retriedFrom) {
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
    params.max_datagram_frame_size = maxDatagramFrameSize;

    const ngtcp2_callbacks callbacks = callbacksFor(role_);
    const ngtcp2_path path = pathOf(local, remote);
    ngtcp2_conn* raw = nullptr;
    int rv = 0;
    if (clientHeader == nullptr) {
        rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                    nullptr, this);
    } else {
        params.original_dcid = clientHeader->dcid;
        if (retriedFrom != nullptr) {
            // The peer came back with our Retry token: the id it first dialled is the original
            // one, the id it dials now is the one the Retry gave it, and its address is proven.
            params.original_dcid = *retriedFrom;
            params.retry_scid = clientHeader->dcid;
            params.retry_scid_present = 1;
            settings.token = clientHeader->token;
        }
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
        streamBytesReceived_ += data.size();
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
    noteUnacknowledged();
    if (released_ && length != 0 && lingerDeadline_ != UINT64_MAX && !core_.closing()) {
        // A released connection stays while its peer keeps taking what was written, however
        // slowly; one that takes nothing for the stall timeout has stopped reading.
        lingerDeadline_ = monotonicNow() + nanoseconds(core_.options().releaseStallTimeout);
    }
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

} // namespace quictransport::detail
