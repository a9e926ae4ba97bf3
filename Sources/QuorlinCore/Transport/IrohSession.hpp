#pragma once

#include "QuorlinCore/Async/CheckedMutex.hpp"
#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Crypto/SessionCipher.hpp"
#include "QuorlinCore/Models/RelayConfiguration.hpp"
#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"
#include "QuorlinCore/Transport/IrohEndpointing.hpp"
#include "QuorlinCore/Transport/IrohNodeAddress.hpp"
#include "QuorlinCore/Transport/StreamID.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"
#include "QuorlinCore/Transport/TransportFailureDescriptor.hpp"
#include "QuorlinCore/Transport/TransportSession.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorlin {

struct LiveEndpointOptions;

// The transport session over one peer-to-peer endpoint, in the host role (bind, report the own
// address, accept devices, prove streams, write only to proven streams) or the client role
// (dial, read, dial again with growing waits). Its work runs on tasks of its own; every
// operation returns without waiting for them and may be called from any thread (owners call
// them from their main executor). Failures of that work are published as state and
// diagnostics, never thrown.
//
// One lock guards the session's state; no callback, delegate call, stream or endpoint
// operation, endpoint provider or sleep is ever made while it is held (checked in debug
// builds). Tasks that run hold the session alive; `stop()` ends them.
class IrohSession final : public TransportSession, public std::enable_shared_from_this<IrohSession> {
public:
    enum class Role { host, client };

    // The connection protocol identifier, the 9 ASCII bytes of "quorlin/1".
    static constexpr std::array<std::uint8_t, 9> quorlinALPN{'q', 'u', 'o', 'r', 'l', 'i', 'n', '/', '1'};

    // Binds the session's endpoint. May fail; a failure is published as an endpoint failure.
    using EndpointProvider = std::function<asio::awaitable<std::shared_ptr<IrohEndpointing>>()>;
    // Binds an endpoint for a relay setting: the seam where the live transport (or, in tests, a
    // loopback endpoint) is plugged in.
    using EndpointBinder =
        std::function<asio::awaitable<std::shared_ptr<IrohEndpointing>>(RelayConfiguration relay)>;

    // Gives the 32-byte endpoint key, or throws why it cannot be had.
    using SecretKeySource = std::function<Bytes()>;

    // A binder of live transport endpoints for the session protocol. The key comes from
    // `secretKey`, run (off the event loop) at the first binding; concurrent first bindings run
    // it once. A loaded key is kept for the life of the binder; a failed load fails that binding
    // and is tried again at the next.
    static EndpointBinder liveBinder(SecretKeySource secretKey);
    // The same, with where the endpoints bind and how their streams wait between path polls.
    static EndpointBinder liveBinder(SecretKeySource secretKey, const LiveEndpointOptions& options);

    using LocalAddressHandler = std::function<void(const IrohNodeAddress& address)>;
    using DiagnosticHandler = std::function<void(const TransportDiagnosticSnapshot& snapshot)>;
    using PeerProvenHandler = std::function<void()>;

    // At most this many bytes may wait, per stream, to be written; a stream whose peer stops
    // reading is detached past it (as if a write had failed) instead of growing without bound.
    // Two frames of the largest size fit, so no burst of legal traffic reaches it.
    static constexpr std::size_t maxQueuedBytesPerStream = 32 * 1024 * 1024;

    // The full form. An empty `clock` is the system clock, an empty `sleep` the system's
    // monotonic sleep, an empty `executor` the shared task runtime. Publishes nothing.
    static std::shared_ptr<IrohSession>
    create(Role role, std::optional<IrohNodeAddress> remoteAddress, std::optional<SessionCipher> cipher,
           ConfiguredRelayPosture configuredRelayPosture, std::optional<Date> lastSuccessfulConnectionTime,
           Clock clock, Sleep sleep, EndpointProvider endpointProvider, asio::any_io_executor executor = {});

    // The form the controllers use: the endpoint is bound by `bind` with `relay`, and the
    // posture defaults to the relay's own.
    static std::shared_ptr<IrohSession> create(Role role, RelayConfiguration relay, EndpointBinder bind,
                                               std::optional<IrohNodeAddress> remoteAddress,
                                               std::optional<SessionCipher> cipher,
                                               std::optional<ConfiguredRelayPosture> configuredRelayPosture,
                                               std::optional<Date> lastSuccessfulConnectionTime,
                                               asio::any_io_executor executor = {});

    ~IrohSession() override;
    IrohSession(const IrohSession&) = delete;
    IrohSession& operator=(const IrohSession&) = delete;

    // TransportSession
    TransportKind kind() const override { return TransportKind::iroh; }
    TransportState state() const override;
    std::shared_ptr<TransportSessionDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<TransportSessionDelegate> delegate) override;
    // Starts the run task (bind, then accept or dial); does nothing while started.
    void start() override;
    // Cancels every task, closes the streams and the endpoint, drops unwritten data, publishes
    // the cancellation and then `disconnected`.
    void stop() override;
    // Host: seals the message and queues it on every stream that proved the current key;
    // throws TransportError(notConnected) when there is none (or no key). Client: queues it on
    // its stream, sealed when it has a key, plain when the message may go plain. Throws the
    // codec's error when the message cannot be encoded, and TransportError(encodeFailed) when
    // its frame would exceed the peer's frame limit.
    void send(const QuorlinMessage& message) override;

    // Answers a pairing request (`pairingResponse` or `deviceApproval` only, else
    // TransportError(encodeFailed)) on the registered streams among `streams`: sealed (and
    // remembered as sent an approval) when `sealed` and a key is installed, plain otherwise.
    // Throws TransportError(notConnected) when no stream is chosen.
    void send(const QuorlinMessage& message, const std::unordered_set<StreamID>& streams, bool sealed);

    // Installs the approved peer's key: the approval generation goes up by one, and no stream
    // counts as proven or approved any more. Queued sealed writes of the old approval are dropped.
    void setApprovedPeer(const SessionCipher& cipher);

    // Removes the key (generation up by one) and returns the registered streams that had proven
    // it or been sent an approval.
    std::unordered_set<StreamID> clearApprovedPeer();

    std::int64_t currentApprovalGeneration() const;

    // Diagnostic phase marks; the state does not change.
    void markPairingApproval();
    void markEncryptedSessionReady();

    // Stops without publishing a cancellation, then publishes the failure.
    void failAndStop(TransportFailureCode code, const std::string& detail);

    Role role() const { return role_; }
    const std::optional<IrohNodeAddress>& remoteAddress() const { return remoteAddress_; }
    TransportDiagnosticSnapshot diagnosticSnapshot() const;

    // The owner sets these (and the delegate) before start(). onLocalAddress: host, once the
    // endpoint knows its address. onDiagnostic: after every change of the snapshot.
    // onPeerProven: host, each time a stream proves the current key.
    LocalAddressHandler onLocalAddress() const;
    void setOnLocalAddress(LocalAddressHandler handler);
    DiagnosticHandler onDiagnostic() const;
    void setOnDiagnostic(DiagnosticHandler handler);
    PeerProvenHandler onPeerProven() const;
    void setOnPeerProven(PeerProvenHandler handler);

private:
    struct PendingWrite {
        SharedBytes frame;
        std::optional<std::int64_t> generation; // none: never dropped for a change of approval
    };

    struct StreamEntry {
        std::shared_ptr<IrohStream> stream;
        StreamID id;
        bool proven = false;       // delivered a sealed client request under the current approval
        bool sentApproval = false; // was sent a sealed pairing answer under the current approval
        bool overflowed = false;   // its peer stopped reading; the writer detaches it
        std::deque<PendingWrite> writes;
        std::size_t queuedBytes = 0; // of `writes` and of the write being sent
        TaskHandle writer;           // while writes are being sent
        TaskHandle reader;
    };

    struct Delivery {
        std::shared_ptr<const SessionCipher> cipher; // none: plain
        std::optional<std::int64_t> generation;
    };

    using Choice = std::function<std::optional<Delivery>(StreamEntry& entry)>;

    IrohSession(Role role, std::optional<IrohNodeAddress> remoteAddress, std::optional<SessionCipher> cipher,
                ConfiguredRelayPosture configuredRelayPosture,
                std::optional<Date> lastSuccessfulConnectionTime, Clock clock, Sleep sleep,
                EndpointProvider endpointProvider, asio::any_io_executor executor);

    // Whether a task of run `epoch` may still publish; call with the lock held.
    bool isCurrentLocked(std::uint64_t epoch) const { return started_ && epoch == runEpoch_; }

    // Rewrites the snapshot (clock read before the lock; `change` sees it in `updatedAt`) and
    // reports it. With an epoch, only while that run is current; returns whether it was written.
    bool writeSnapshot(const std::function<void(TransportDiagnosticSnapshot&)>& change,
                       std::optional<std::uint64_t> epoch = std::nullopt);
    bool setState(const TransportState& state, std::optional<std::uint64_t> epoch = std::nullopt);
    void publishFailure(const TransportFailureDescriptor& failure,
                        std::optional<std::uint64_t> epoch = std::nullopt);
    void stop(bool publishingCancellation);

    asio::awaitable<void> run(TaskHandle self, std::uint64_t epoch);
    asio::awaitable<void> acceptLoop(TaskHandle self, std::uint64_t epoch,
                                     std::shared_ptr<IrohEndpointing> endpoint);
    asio::awaitable<void> runClient(TaskHandle self, std::uint64_t epoch,
                                    std::shared_ptr<IrohEndpointing> endpoint, IrohNodeAddress remoteAddress);
    asio::awaitable<void> readLoop(TaskHandle self, std::shared_ptr<IrohStream> stream);

    void observePath(IrohStream& stream, std::uint64_t epoch);
    StreamID registerLocked(const std::shared_ptr<IrohStream>& stream);
    // Registers the stream, publishes `connected` and starts its read task (returned); an empty
    // handle when the run ended meanwhile (the stream is then closed) or the stream is already gone.
    TaskHandle attach(const std::shared_ptr<IrohStream>& stream, std::uint64_t epoch);
    void detach(const std::shared_ptr<IrohStream>& stream);

    void write(const QuorlinMessage& message, const Choice& choose);
    // Sends a stream's queued writes one after another; holds the session only between sends.
    static asio::awaitable<void> writeLoop(std::weak_ptr<IrohSession> weak, TaskHandle self,
                                           std::shared_ptr<IrohStream> stream);
    void enqueueWriteLocked(StreamEntry& entry, const SharedBytes& frame,
                            std::optional<std::int64_t> generation);

    const Role role_;
    const std::optional<IrohNodeAddress> remoteAddress_;
    const EndpointProvider endpointProvider_;
    const Clock clock_;
    const Sleep sleep_;
    const asio::any_io_executor executor_;

    mutable CheckedMutex lock_; // guards every field below
    TransportState state_ = TransportState::disconnected();
    TransportDiagnosticSnapshot snapshot_;
    std::weak_ptr<TransportSessionDelegate> delegate_;
    LocalAddressHandler onLocalAddress_;
    DiagnosticHandler onDiagnostic_;
    PeerProvenHandler onPeerProven_;
    std::shared_ptr<const SessionCipher> cipher_;
    std::int64_t approvalGeneration_ = 0;
    std::shared_ptr<IrohEndpointing> endpoint_;
    std::unordered_map<const IrohStream*, StreamEntry> streams_;
    std::uint64_t lastStreamSerial_ = 0;
    std::vector<TaskHandle> tasks_; // the run task and the read tasks
    bool started_ = false;
    std::uint64_t runEpoch_ = 0; // counts starts; tasks of an earlier run publish nothing
};

} // namespace quorlin
