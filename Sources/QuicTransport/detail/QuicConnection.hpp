#pragma once

#include "QuicTransport/EndpointId.hpp"
#include "QuicTransport/PathInfo.hpp"
#include "QuicTransport/detail/Completion.hpp"
#include "QuicTransport/detail/PathUpgrade.hpp"
#include "QuicTransport/detail/PeerSignals.hpp"
#include "QuicTransport/detail/ReceiveSide.hpp"
#include "QuicTransport/detail/SocketAddress.hpp"
#include "QuicTransport/detail/StreamBuffers.hpp"
#include "QuicTransport/detail/TlsContext.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quictransport::detail {

class EndpointCore;
class UdpSocket;
struct DialGroup;

using DoneCompletion = Completion<void(ErrorCode)>;

struct ConnDeleter {
    void operator()(ngtcp2_conn* conn) const noexcept { ngtcp2_conn_del(conn); }
};

// One QUIC connection with its one bidirectional stream. Everything but paths() and the
// identity getters runs on the endpoint's I/O thread.
class QuicConnection final : public TlsPeer, public std::enable_shared_from_this<QuicConnection> {
public:
    enum class Role { dialler, acceptor };
    // Length of the connection ids this endpoint issues; 18 bytes leave no room for guessing.
    // Short headers do not carry the length, so routing relies on it.
    static constexpr std::size_t cidLength = 18;
    // The application error code with which the accepting side refuses a connection.
    static constexpr std::uint64_t refusedApplicationCode = 1;
    enum class State { handshaking, established, closing, draining, closed };

    // Both throw system_error when ngtcp2 or GnuTLS refuse to set the connection up.
    // `local` is the socket's own address, or a relay's synthetic one for a dial through it.
    static std::shared_ptr<QuicConnection> dial(EndpointCore& core, UdpSocket& socket,
                                                const UdpEndpoint& local, const UdpEndpoint& remote,
                                                const EndpointId& expectedPeer, const std::string& alpn,
                                                std::shared_ptr<DialGroup> group);
    static std::shared_ptr<QuicConnection> accept(EndpointCore& core, UdpSocket& socket,
                                                  const UdpEndpoint& local, const UdpEndpoint& remote,
                                                  const ngtcp2_pkt_hd& header,
                                                  const ngtcp2_cid* retriedFrom = nullptr);
    ~QuicConnection();

    Role role() const noexcept { return role_; }
    State state() const noexcept { return state_; }
    bool isLive() const noexcept { return state_ == State::handshaking || state_ == State::established; }
    const EndpointId& peerId() const noexcept { return peerId_; }
    const std::string& alpn() const noexcept { return alpn_; }
    UdpSocket& socket() const noexcept { return *socket_; }
    std::vector<PathInfo> paths() const;
    // Any thread: who hears of changes of paths() (on the I/O thread).
    void onPathsChanged(std::function<void()> observer);

    // Driving the connection (I/O thread).
    void receive(const UdpEndpoint& local, const UdpEndpoint& remote, std::span<const std::uint8_t> datagram);
    // A datagram from this connection's peer address that names no connection id of this
    // endpoint: true when it was the peer's stateless reset (the peer restarted and no longer
    // knows the connection), which then ends the connection.
    bool peerAt(const UdpEndpoint& remote) const;
    bool takeStatelessReset(const UdpEndpoint& local, const UdpEndpoint& remote,
                            std::span<const std::uint8_t> datagram);
    void afterReceive();
    void flush();
    void closeNow(std::uint64_t applicationCode, ErrorCode reason);
    // Closes with the code that tells the peer it was refused (too busy, no stream in time).
    void refuse();
    // Closes once everything written is acknowledged, or at the latest after the wait.
    void closeWhenSettled(std::chrono::milliseconds wait);
    void abandonDialGroup() { dialGroup_.reset(); }
    std::shared_ptr<DialGroup> dialGroup() const { return dialGroup_; }
    // Ends the connection because the endpoint closes: at once while it is not in use, after its
    // sent data is acknowledged (bounded by the linger time) when it is.
    void shutdown();
    bool handedOut = false;
    bool relayedDial = false; // the attempt of a dial that goes through a relay
    bool countedPending = false;
    // Accepted connections: where the first Initial came from, and whether it carried a valid
    // Retry token (the peer proved it receives at that address).
    boost::asio::ip::address sourceAddress;
    bool validatedAddress = false;
    // Waiting in the endpoint's accept queue, charged this much of its memory budget.
    bool queued = false;
    std::size_t queuedCharge = 0;
    std::uint64_t streamBytesReceived() const noexcept { return streamBytesReceived_; }
    bool touched = false; // queued for afterReceive in the current receive burst

    // Stream operations (I/O thread, except the reads); each completes through its completion.
    ErrorCode openStream();
    ErrorCode acceptStream();
    // Any thread: served from what has arrived without a trip through the I/O thread.
    void read(std::size_t limit, ReadCompletion completion, std::uint64_t operation);
    void cancelRead(std::uint64_t operation) { rx_.cancel(operation); }
    void write(SharedBytes bytes, DoneCompletion completion, std::uint64_t operation);
    void finish(DoneCompletion completion, std::uint64_t operation);
    void cancel(std::uint64_t operation);
    void release();
    // Any thread: bytes written to the stream and not yet acknowledged by the peer.
    std::uint64_t unacknowledgedBytes() const noexcept {
        return unacknowledged_.load(std::memory_order_relaxed);
    }

    // Callbacks from ngtcp2 and GnuTLS, reached through trampolines; none of them throws.
    ngtcp2_conn* nativeConnection() noexcept override { return conn_.get(); }
    bool acceptPeerKey(const EndpointId& peer) noexcept override;
    int onHandshakeCompleted() noexcept;
    int onStreamOpen(std::int64_t streamId) noexcept;
    int onStreamData(std::uint32_t flags, std::int64_t streamId, std::span<const std::uint8_t> data) noexcept;
    int onStreamAcked(std::int64_t streamId, std::uint64_t offset, std::uint64_t length) noexcept;
    int onStreamClosed(std::int64_t streamId) noexcept;
    int onStreamReset(std::int64_t streamId) noexcept;
    int onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) noexcept;
    int onRemoveConnectionId(const ngtcp2_cid* cid) noexcept;
    void onStatelessReset() noexcept { statelessReset_ = true; }
    void onHandshakeConfirmed() noexcept { handshakeConfirmed_ = true; }
    int onDatagram(std::span<const std::uint8_t> data) noexcept;
    int onDatagramAcked(std::uint64_t id) noexcept;
    int onDatagramLost(std::uint64_t id) noexcept;
    int onPathValidation(const ngtcp2_path* path, bool succeeded) noexcept;

    // A probe addressed to this connection's probe key (not yet authenticated), from `from`.
    void onProbe(const UdpEndpoint& from, std::span<const std::uint8_t> datagram, const Probe& probe);
    // The endpoint's own candidate addresses changed: the peer hears of it.
    void sendCandidates();
    // Lets a relayed connection exchange candidates with its peer, probe and move to a direct
    // path. Until then the peer learns no address of this endpoint and its candidates make it
    // send nothing: only a peer the application has proven may steer probes.
    void allowDirectPaths();
    // The relayed path's remote address while the connection has one (current or standby).
    std::optional<UdpEndpoint> relayRemote() const;

private:
    struct PendingWrite {
        std::uint64_t endOffset;
        DoneCompletion completion;
        std::uint64_t operation;
    };

    QuicConnection(EndpointCore& core, UdpSocket& socket, Role role, std::string alpn);
    void setUp(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const UdpEndpoint& local,
               const UdpEndpoint& remote, std::uint32_t version, const ngtcp2_pkt_hd* clientHeader,
               const ngtcp2_cid* retriedFrom);
    // When an accepted handshake gives up: the half-open timeout after its first packet while the
    // peer has acknowledged nothing, after its last packet once it has.
    std::uint64_t halfOpenDeadline() const noexcept;
    void handleReadError(int error);
    void closeWithError(const ngtcp2_connection_close_error& error, ErrorCode reason);
    void enterDraining();
    void startClosingPeriod(ErrorCode reason);
    void clearPaths();
    void queueFlush();
    void accountStream(ngtcp2_ssize written, bool withFin);
    void finalize(ErrorCode reason);
    void failOperations(ErrorCode reason);
    // Once nothing more can be sent: lets go of every byte written, sent or not.
    void dropSendBuffer();
    void noteUnacknowledged() noexcept;
    // Hands the peer the credit readers earned; flushes when asked to.
    void grantCredit(bool flushNow);
    // Any thread: asks the I/O thread to hand out credit.
    void requestCredit();
    void deliverReserved(ReceiveSide::Reserved reserved);
    void completeWrites();
    bool settled() const noexcept;
    void checkLinger();
    void onTimer();
    void armTimer();
    void publishPaths();
    // Replaces the published paths and tells the observer when they changed.
    void replacePaths(std::vector<PathInfo> paths);
    // Records the relayed path the handshake completed on, if it did on one.
    void noteRelayPath();
    // Starts the candidate exchange when the connection runs through a relay and may move.
    void startUpgrade();
    void serviceUpgrade(std::uint64_t now);
    void writeControl(std::uint64_t now);
    void sendTrain(const ngtcp2_path& path, std::span<const std::uint8_t> data, std::size_t segmentSize);
    std::uint64_t nextDeadline() const noexcept;
    ErrorCode peerCloseReason() const;
    ErrorCode operationError() const;

    EndpointCore& core_;
    UdpSocket* socket_;
    Role role_;
    State state_ = State::handshaking;
    std::string alpn_;
    ngtcp2_crypto_conn_ref connRef_{};
    TlsSession session_;
    std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
    std::optional<ngtcp2_cid> originalDcid_; // an accepted connection's first routing key
    UdpEndpoint pathLocal_;                  // what a dialled connection presents as its local address
    boost::asio::steady_timer timer_;
    std::uint64_t armedDeadline_ = 0;
    // An expiry already due runs as posted work instead of through the timer, this often in a row.
    static constexpr int maxDueInARow = 4;
    bool expiryQueued_ = false;
    int dueInARow_ = 0;
    bool flushQueued_ = false;
    bool waitingWritable_ = false;

    EndpointId expectedPeer_;
    EndpointId peerId_;
    bool peerIdMismatch_ = false;
    bool peerKnown_ = false;
    bool statelessReset_ = false;
    std::shared_ptr<DialGroup> dialGroup_;
    bool handshakeEvent_ = false;
    bool peerStreamOpened_ = false;
    bool readyAnnounced_ = false;
    std::uint64_t streamOpenDeadline_ = UINT64_MAX;
    std::uint64_t firstReceive_ = 0;
    std::uint64_t lastReceive_ = 0;
    std::uint64_t streamBytesReceived_ = 0;
    std::uint64_t lingerDeadline_ = UINT64_MAX;
    std::uint64_t closeDeadline_ = UINT64_MAX;
    Bytes closePacket_;
    ngtcp2_path_storage closePath_{};
    std::uint64_t packetsWhileClosing_ = 0;
    ErrorCode closeReason_;

    // The stream.
    std::int64_t streamId_ = -1;
    bool streamHandedOut_ = false;
    bool needOpeningFrame_ = false;
    SendBuffer tx_;
    std::atomic<std::uint64_t> unacknowledged_{0}; // of tx_, for readers on other threads
    ReceiveSide rx_;
    bool finRequested_ = false;
    bool finSent_ = false;
    bool finWithData_ = false;
    bool finAcked_ = false;
    std::uint64_t finalSize_ = 0;
    bool sendShut_ = false;
    bool streamClosed_ = false;
    bool released_ = false;
    std::deque<PendingWrite> writes_;
    std::optional<std::pair<DoneCompletion, std::uint64_t>> finishWaiter_;

    // Finding a direct path for a relayed connection.
    struct Validation {
        bool direct;
        UdpEndpoint remote;
        bool succeeded;
    };
    std::unique_ptr<PathUpgrade> upgrade_;
    Candidates own_;
    std::optional<Candidates> peerCandidates_;
    std::deque<std::vector<std::uint8_t>> controlOut_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> controlInFlight_;
    std::uint64_t nextDatagramId_ = 1;
    std::vector<Validation> validations_;
    bool upgradeEvent_ = false;
    bool handshakeConfirmed_ = false;
    bool migrating_ = false;
    bool hasRelayPath_ = false;
    bool directAllowed_ = false;
    UdpEndpoint relayLocal_;
    UdpEndpoint relayRemote_;
    std::uint64_t relayRttMicros_ = 0;

    mutable std::mutex pathMutex_;
    std::vector<PathInfo> paths_;
    std::shared_ptr<const std::function<void()>> pathObserver_;
    UdpEndpoint publishedRemote_;
    std::uint64_t publishedRttMicros_ = 0;
};

} // namespace quictransport::detail
