#pragma once

#include "QuicTransport/EndpointAddress.hpp"
#include "QuicTransport/EndpointId.hpp"
#include "QuicTransport/EndpointOptions.hpp"
#include "QuicTransport/detail/AddressWatch.hpp"
#include "QuicTransport/detail/Completion.hpp"
#include "QuicTransport/detail/PathUpgrade.hpp"
#include "QuicTransport/detail/PeerSignals.hpp"
#include "QuicTransport/detail/mapping/PortMapper.hpp"
#include "QuicTransport/detail/QuicConnection.hpp"
#include "QuicTransport/detail/RelayClient.hpp"
#include "QuicTransport/detail/RelayPeers.hpp"
#include "QuicTransport/detail/TlsContext.hpp"
#include "QuicTransport/detail/UdpSocket.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quictransport {
class Connection;
}

namespace quictransport::detail {

using ConnectionCompletion = Completion<void(ErrorCode, std::shared_ptr<Connection>)>;
using AddressCompletion = Completion<void(ErrorCode, EndpointAddress)>;

// One connect call: its attempts (one per direct address, raced) and its completion.
struct DialGroup {
    ConnectionCompletion completion;
    std::vector<std::weak_ptr<QuicConnection>> attempts;
    std::size_t remaining = 0;
    ErrorCode error;
    std::uint64_t operation = 0;
    bool done = false;
};

// Nanoseconds on the monotonic clock, the time base of every ngtcp2 call.
inline std::uint64_t monotonicNow() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

inline std::uint64_t nanoseconds(std::chrono::milliseconds duration) noexcept {
    return static_cast<std::uint64_t>(duration.count()) * 1'000'000u;
}

// The endpoint's state on its I/O thread: sockets, routing by connection id, accepting, dialling
// and shutting down. Only submit(), requestClose(), nextOperation() and the constant getters may
// be called from other threads.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    explicit EndpointCore(EndpointOptions options);
    ~EndpointCore();

    // Runs the I/O loop on the calling thread until the endpoint has shut down.
    void run();
    // Queues work for the I/O thread; false (and nothing queued) once the loop has ended.
    bool submit(std::function<void()> work);
    void requestClose();
    std::uint64_t nextOperation() noexcept { return ++operationCounter_; }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& io() noexcept { return io_; }
    const EndpointId& id() const noexcept { return id_; }
    const EndpointOptions& options() const noexcept { return options_; }
    const TlsContext& tls() const noexcept { return tls_; }
    std::vector<UdpEndpoint> boundEndpoints() const;

    // I/O thread.
    bool closing() const noexcept { return closing_; }
    void connect(const EndpointAddress& address, const std::string& alpn, ConnectionCompletion completion,
                 std::uint64_t operation);
    void accept(ConnectionCompletion completion, std::uint64_t operation);
    void cancel(std::uint64_t operation);
    // Completes once a relay has accepted the endpoint, at once without relays, and with
    // Errc::relayUnreachable when the last attempt to reach the relay failed.
    void waitOnline(DoneCompletion completion, std::uint64_t operation);
    // Completes with the endpoint's address once its direct addresses, as a set, differ from
    // `known`: at once when they already do, else when the machine's addresses change.
    void waitAddressChange(std::vector<std::string> known, AddressCompletion completion,
                           std::uint64_t operation);

    // Any thread: the endpoint's address as it is now (see Endpoint::localAddress). The interface
    // addresses are read in the endpoint's own network namespace (at the bind and on its I/O
    // thread whenever the system says they changed), not in the caller's.
    EndpointAddress currentAddress() const;
    // Any thread: waits until the I/O loop has ended (the endpoint closed and every connection
    // sent its close), at most `limit`; true when it has.
    bool waitFinished(std::chrono::milliseconds limit);

    // Any thread.
    bool online() const noexcept { return online_.load(); }
    // The mapping the router granted for the endpoint's port, if any.
    std::optional<PortMapping> portMapping() const;
    // The URL of the relay the endpoint registers with, if it has one.
    std::optional<std::string> relayUrl() const;

    // Sends on a path: through the relay for a relayed one, else from the socket of its local
    // address (or of the remote's family). I/O thread.
    void sendOnPath(const UdpEndpoint& local, const UdpEndpoint& remote, std::span<const std::uint8_t> data,
                    std::size_t segmentSize);
    void sendProbe(const UdpEndpoint& to, std::span<const std::uint8_t> probe);
    UdpSocket* socketFor(const UdpEndpoint& remote);
    // Where peers may reach this endpoint directly: interface addresses and public ones.
    std::vector<UdpEndpoint> candidateAddresses() const;
    // The relay URL a synthetic relay address stands for (for path reports).
    std::string relayUrlOf(const UdpEndpoint& local) const;
    PathUpgrade::Timing pathUpgradeTiming() const;
    // Takes one probe from the endpoint's probing budget, which every connection shares; false
    // when it is spent, and the probe is not sent.
    bool takeProbe();
    // A connection on the relayed path to `remote` completed its handshake with `peer`: when the
    // relay named the same id as its sender, the address becomes a known one.
    void relayPeerProven(const UdpEndpoint& remote, const EndpointId& peer);
    void registerProbeKey(const ProbeKeyId& id, const std::shared_ptr<QuicConnection>& connection);
    void unregisterProbeKey(const ProbeKeyId& id);

    // Called by connections (I/O thread).
    void registerCid(const ngtcp2_cid& cid, const std::shared_ptr<QuicConnection>& connection);
    void unregisterCid(const ngtcp2_cid& cid);
    void resetToken(std::uint8_t* token, const ngtcp2_cid& cid) const;
    void connectionEstablished(const std::shared_ptr<QuicConnection>& connection);
    void connectionReady(const std::shared_ptr<QuicConnection>& connection);
    void connectionClosed(const std::shared_ptr<QuicConnection>& connection, ErrorCode reason);
    void connectionRemoved(const std::shared_ptr<QuicConnection>& connection);
    // A queued connection received stream bytes; it is refused if the queue passes its budget.
    void queuedConnectionGrew(const std::shared_ptr<QuicConnection>& connection);
    // Processes the datagrams already waiting in the sockets. A connection about to give up on
    // a silent peer calls it first: a process that was starved wakes to its timers and its
    // sockets at once, and the peer's answer may be sitting unread behind the timer.
    void readArrived();
    std::uint8_t* sendBuffer() noexcept { return sendBuffer_.get(); }
    static constexpr std::size_t sendBufferSize = 128 * 1024;

private:
    // A connection id as a map key: no allocation per datagram.
    struct CidKey {
        std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
        std::size_t length = 0;
        friend bool operator==(const CidKey&, const CidKey&) = default;
    };
    struct CidKeyHash {
        std::size_t operator()(const CidKey& key) const noexcept;
    };
    static CidKey keyOf(const std::uint8_t* data, std::size_t length) noexcept;

    void onDatagram(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                    std::span<const std::uint8_t> datagram);
    void onBatchEnd();
    void acceptInitial(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                       std::span<const std::uint8_t> datagram);
    void answerUnknown(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                       std::span<const std::uint8_t> datagram, const ngtcp2_version_cid& header,
                       bool versionNegotiation);
    void sendRetry(UdpSocket& socket, const UdpEndpoint& local, const UdpEndpoint& remote,
                   const ngtcp2_pkt_hd& header);
    // The Initial's Retry token, checked: the original destination id when it is valid.
    std::optional<ngtcp2_cid> validatedRetry(const UdpEndpoint& remote, const ngtcp2_pkt_hd& header) const;
    void releasePending(const std::shared_ptr<QuicConnection>& connection);
    void unqueue(const std::shared_ptr<QuicConnection>& connection);
    std::size_t queueCharge(const QuicConnection& connection) const noexcept;
    void handOut(const std::shared_ptr<QuicConnection>& connection, ConnectionCompletion& completion);
    void finishDial(const std::shared_ptr<DialGroup>& group, ErrorCode error,
                    const std::shared_ptr<QuicConnection>& winner);
    // A short packet for an unknown id that is a peer's stateless reset ends that connection.
    // Takes one answer to a stray packet from `remote`'s share of the budget; false when spent.
    bool takeResetBudget(const UdpEndpoint& remote);
    // The secret behind the reset tokens, once the sockets are bound.
    void deriveResetSecret();
    bool takenAsReset(UdpSocket& socket, bool relayed, const UdpEndpoint& local, const UdpEndpoint& remote,
                      std::span<const std::uint8_t> datagram);
    void beginShutdown();
    void maybeFinishShutdown();
    void route(UdpSocket& socket, bool relayed, const UdpEndpoint& local, const UdpEndpoint& remote,
               std::span<const std::uint8_t> datagram);

    // Addresses (EndpointAddresses.cpp).
    void addressesMayHaveChanged();
    // Tells those who wait when the direct addresses changed.
    void announceAddresses();
    void startAddressWatch();
    // Made before the I/O thread runs, so other threads may ask it for the mapping; started there.
    void createPortMapper();
    std::vector<std::string> readDirectAddresses() const;
    // True when they changed.
    bool refreshDirectAddresses();
    void endAddressWaits();

    // Relays (EndpointRelays.cpp).
    void startRelays();
    void stopRelays();
    void onRelayed(std::size_t slot, const EndpointId& from, std::span<const std::uint8_t> datagram);
    void relayStatus(bool online, bool failed);
    bool handleStun(UdpSocket& socket, const UdpEndpoint& remote, std::span<const std::uint8_t> datagram);
    void askStun();
    // Forgets known relay peers that have been idle, at most once per sweep interval.
    void sweepRelayPeers(std::uint64_t now);
    // The relay slot through which `address` reaches its peer, and the peer.
    std::optional<std::pair<std::size_t, EndpointId>> relayPeerOf(const UdpEndpoint& remote) const;

    EndpointOptions options_;
    EndpointId id_;
    TlsContext tls_;
    std::array<std::uint8_t, 32> resetSecret_{};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
    std::unique_ptr<std::uint8_t[]> sendBuffer_;

    std::unordered_map<CidKey, std::shared_ptr<QuicConnection>, CidKeyHash> byCid_;
    std::unordered_set<std::shared_ptr<QuicConnection>> connections_;
    std::vector<std::shared_ptr<QuicConnection>> touched_;
    std::deque<std::shared_ptr<QuicConnection>> ready_;
    struct AcceptWaiter {
        ConnectionCompletion completion;
        std::uint64_t operation;
    };
    std::deque<AcceptWaiter> acceptWaiters_;
    std::vector<std::shared_ptr<DialGroup>> dials_;
    std::size_t pendingHandshakes_ = 0;
    struct PendingFrom {
        std::size_t all = 0;
        std::size_t unvalidated = 0;
    };
    std::unordered_map<boost::asio::ip::address, PendingFrom> pendingByAddress_;
    std::size_t queuedBytes_ = 0; // charged for every connection in ready_
    std::array<std::uint8_t, 32> retrySecret_{};
    bool closing_ = false;
    bool stopped_ = false;
    // Stateless resets and version negotiations sent in the current second, by source (an IPv6
    // source by its /64, all of which one machine can use).
    std::unordered_map<boost::asio::ip::address, std::uint32_t> resetsBySource_;
    std::uint64_t resetWindowStart_ = 0;

    struct OnlineWaiter {
        DoneCompletion completion;
        std::uint64_t operation;
    };
    std::vector<std::shared_ptr<RelayClient>> relays_;
    RelayPeerTable relayPeers_;
    std::uint64_t nextRelaySweep_ = 0;
    double probeTokens_ = 0;
    std::uint64_t probeRefill_ = 0;
    std::deque<OnlineWaiter> onlineWaiters_;
    bool relayFailed_ = false;
    std::atomic<bool> online_{true};
    std::vector<UdpEndpoint> reflexive_;
    std::map<ProbeKeyId, std::weak_ptr<QuicConnection>> probeKeys_;
    TransactionId stunTransaction_{};
    boost::asio::steady_timer stunTimer_;

    struct AddressWaiter {
        std::vector<std::string> known;
        AddressCompletion completion;
        std::uint64_t operation;
    };
    std::deque<AddressWaiter> addressWaiters_;
    mutable std::mutex addressMutex_;
    std::vector<std::string> directAddresses_;
    std::unique_ptr<PortMapper> portMapper_;

    std::mutex finishedMutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;

    std::mutex submitMutex_;
    bool acceptingWork_ = true;
    bool closeRequested_ = false;
    std::atomic<std::uint64_t> operationCounter_{0};
    // Last: it goes before the I/O context it waits on.
    AddressWatch addressWatch_;
};

} // namespace quictransport::detail
