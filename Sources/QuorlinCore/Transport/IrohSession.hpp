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
#include <chrono>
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

class FirstLoadedSecretKey;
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
    // The same, loading the key through `key` (which may count its loads as keyring activity).
    static EndpointBinder liveBinder(std::shared_ptr<FirstLoadedSecretKey> key,
                                     const LiveEndpointOptions& options);

    using LocalAddressHandler = std::function<void(const IrohNodeAddress& address)>;
    using NoUsableAddressHandler = std::function<void()>;
    using DiagnosticHandler = std::function<void(const TransportDiagnosticSnapshot& snapshot)>;
    using PeerProvenHandler = std::function<void()>;

    using BacklogDrainedHandler = std::function<void()>;

    // Above this much memory of writes waiting on one stream (frames and their bookkeeping),
    // the session asks its producers to wait: a reader at 5 MiB/s drains it in 0.4 s, while
    // a fast link still has the transport's own 1 MiB of queued data to send meanwhile.
    static constexpr std::size_t backlogHighWaterMark = 2 * 1024 * 1024;
    // A backlogged stream counts as drained once its backlog is down to this, early enough
    // that a producer resuming on the notice finds the link still busy.
    static constexpr std::size_t backlogLowWaterMark = 512 * 1024;
    // A stream over the high-water mark whose writes make no progress for this long has a
    // peer that stopped reading; it is detached. A slow reader is never cut off: a write is
    // handed over in slices of `writeSliceBytes`, each of which counts as progress, so a
    // reader of 9 KiB/s still moves one within it.
    static constexpr std::chrono::seconds writeStallLimit{30};
    static constexpr std::size_t writeSliceBytes = 256 * 1024;
    // A stream whose waiting writes would pass this is detached at once, whatever its
    // progress: a producer that honours the backlog keeps it near the high-water mark plus one
    // frame (at most 16 MiB), so this leaves room for three of the largest frames, and one that
    // does not honour it must not take the host's memory with it.
    static constexpr std::size_t writeCeilingBytes = 64 * 1024 * 1024;
    // Bookkeeping of one queued write beside its frame bytes: the queue entry, the shared
    // frame's control block and two heap chunk headers. For small frames this is most of
    // their memory.
    static constexpr std::size_t writeOverheadBytes = 96;

    // Limits for streams that have not proven the current key (and were not sent an approval):
    // all a device sends before that is a plain pairing request (under 2 KiB with a 255-byte
    // name escaped to the hilt) and a sealed ping.
    // At most this many such streams per host session; past it the oldest is dropped.
    static constexpr std::size_t maxUnprovenStreams = 16;
    // A frame announcing more than this closes the stream before anything is buffered.
    static constexpr std::size_t unprovenFrameLimit = 8 * 1024;
    // A frame begun on such a stream must be complete within this, or the stream is closed.
    static constexpr std::chrono::seconds unprovenFrameDeadline{10};
    // After this many frames that do not decode, such a stream is closed.
    static constexpr int maxUndecodableUnprovenFrames = 8;
    // Such a stream is closed once its answers that the peer has not taken (waiting here, or
    // handed to the stream and not acknowledged) would pass this: a peer that does not read its
    // answers costs little and keeps nothing. A device waiting for its approval is sent under
    // 2 KiB.
    static constexpr std::size_t unprovenBacklogLimit = 64 * 1024;
    // A plain frame above this is never parsed on a host stream, proven or not: plain device
    // messages are pairing requests and pings.
    static constexpr std::size_t plainFrameLimit = unprovenFrameLimit;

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

    // What a send left behind: whether a stream of the session now holds more than
    // `backlogHighWaterMark` of unsent writes.
    enum class Backlog { belowHighWater, aboveHighWater };
    // send(_:) for producers that wait while the session is backlogged: queues the message
    // exactly as send(_:) does (it is never refused for a backlog) and reports the backlog.
    // After `aboveHighWater`, `onBacklogDrained` is called once no stream is backlogged any
    // more; the notice may come before this call returns.
    Backlog sendReportingBacklog(const QuorlinMessage& message);
    // Whether a stream holds more than the high-water mark and has not drained since.
    bool isBacklogged() const;
    // The memory of the writes waiting on the stream that has the most of them, in bytes.
    std::size_t largestBacklog() const;

    // Answers a pairing request (`pairingResponse` or `deviceApproval` only, else
    // TransportError(encodeFailed)) on the registered streams among `streams`: sealed (and
    // remembered as sent an approval) when `sealed` and a key is installed, plain otherwise.
    // Throws TransportError(notConnected) when no stream is chosen.
    void send(const QuorlinMessage& message, const std::unordered_set<StreamID>& streams, bool sealed);

    // Installs the approved peer's key: the approval generation goes up by one, and no stream
    // counts as proven or approved any more. The sealed writes of the earlier approval that no
    // stream has been handed yet are dropped at once; what a stream was handed already goes out
    // unless the owner abandons the stream. Returns the registered streams that had proven the
    // earlier key or been sent an approval under it.
    std::unordered_set<StreamID> setApprovedPeer(const SessionCipher& cipher);

    // Removes the key (generation up by one, the earlier approval's unsent writes dropped as
    // above) and returns the registered streams that had proven it or been sent an approval.
    // Those streams are owed a refusal (a plain `deviceApproval`): what they were handed under
    // the key does not count against them as answers they left unread until those bytes have
    // left or the refusal has been handed to the stream, so the refusal still goes out behind
    // them; and until the refusal has been handed over, their peer, which does not know yet,
    // may go on sending frames sealed with the removed key without losing the stream. Once it
    // has, such a stream that goes on sending what does not decode, or a frame larger than an
    // unproven peer may send, is finished after the refusal rather than dropped with it.
    std::unordered_set<StreamID> clearApprovedPeer();

    // Gives up the registered streams among `streams` as a peer that misbehaved: what they hold
    // is dropped and their connections closed at once.
    void abandonStreams(const std::unordered_set<StreamID>& streams);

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
    // endpoint knows its address and again whenever it changes (the machine joined or left a
    // network). onNoUsableAddress: host, instead, while no device could reach the endpoint (no
    // network at all). onDiagnostic: after every change of the snapshot.
    // onPeerProven: host, each time a stream proves the current key.
    LocalAddressHandler onLocalAddress() const;
    void setOnLocalAddress(LocalAddressHandler handler);
    void setOnNoUsableAddress(NoUsableAddressHandler handler);
    DiagnosticHandler onDiagnostic() const;
    void setOnDiagnostic(DiagnosticHandler handler);
    PeerProvenHandler onPeerProven() const;
    void setOnPeerProven(PeerProvenHandler handler);
    // Called when the session stops being backlogged (see sendReportingBacklog), in order with
    // the state and diagnostic reports.
    void setOnBacklogDrained(BacklogDrainedHandler handler);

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
        std::deque<PendingWrite> writes;
        std::size_t queuedBytes = 0;       // memory of `writes` and of the unsent rest of the one being sent
        bool aboveHighWater = false;       // counted in `backloggedStreams_`
        std::uint64_t writeProgress = 0;   // slices handed over
        std::uint64_t framesTaken = 0;     // complete frames read
        bool partialFrame = false;         // the reader holds the start of a frame
        bool leaving = false;              // past a ceiling: queues nothing until it is detached
        TaskHandle writer;                 // while writes are being sent
        bool sendsAtOnce = false;          // the stream's sendNow() hands bytes over
        asio::any_io_executor completions; // where the stream's operations complete best
        bool handingOver = false;          // a frame given to sendNow() has not completed yet
        std::size_t unacknowledged = 0;    // what the stream last said it holds unacknowledged
        std::uint64_t takenBytes = 0;      // frame bytes the stream has taken, in all
        std::size_t inFlightBytes = 0;     // frame bytes given to the stream and not yet taken
        // Bytes of an earlier approval still on the stream when it ended: not the peer's unread
        // answers. Allowed until they have left (the stream's acknowledged bytes reach
        // `earlierApprovalEnd`, counted as `takenBytes`) or its refusal was handed over.
        std::size_t earlierApprovalBytes = 0;
        std::uint64_t earlierApprovalEnd = 0;
        // Trusted under an approval that was then revoked, and its refusal not yet handed over:
        // read under the limits it had while trusted.
        bool refusalOwed = false;
        SharedBytes refusal;       // the refusal queued for it while owed
        bool refusalTaken = false; // the stream took its refusal
        TaskHandle reader;
        TaskHandle stallWatch;    // while above the high-water mark
        TaskHandle deadlineWatch; // while an unproven stream holds a partial frame

        // Whether the owner let this stream past the limits of an unproven peer.
        bool trusted() const { return proven || sentApproval; }
        // Whether what the peer sends is read under those limits: also while a revoked peer,
        // which learns of it only from the refusal, is owed that.
        bool readsAsTrusted() const { return trusted() || refusalOwed; }
    };

    struct Delivery {
        std::shared_ptr<const SessionCipher> cipher; // none: plain
        std::optional<std::int64_t> generation;
        bool refusal = false; // the refusal a revoked stream is owed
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
    // Queues an owner report in the order of the calls (call with the lock held); the
    // caller delivers it with deliverReports() once the lock is released.
    void queueReportLocked(std::function<void()> report);
    // Delivers queued reports one at a time, in order, unless another thread is doing so
    // already (it then delivers these too). Never call with the lock held.
    void deliverReports();
    // Runs one owner callback; what it throws stays with it.
    static void contain(const std::function<void()>& callback) noexcept;

    bool writeSnapshot(const std::function<void(TransportDiagnosticSnapshot&)>& change,
                       std::optional<std::uint64_t> epoch = std::nullopt);
    bool setState(const TransportState& state, std::optional<std::uint64_t> epoch = std::nullopt);
    void publishFailure(const TransportFailureDescriptor& failure,
                        std::optional<std::uint64_t> epoch = std::nullopt);
    void stop(bool publishingCancellation);

    asio::awaitable<void> run(TaskHandle self, std::uint64_t epoch);
    // Host: reports the endpoint's address (or that it has none a device could use), now and at
    // every change.
    void reportAddress(std::uint64_t epoch, const IrohEndpointing& endpoint, const IrohNodeAddress& address);
    void watchAddress(std::uint64_t epoch, std::shared_ptr<IrohEndpointing> endpoint,
                      IrohNodeAddress address);
    asio::awaitable<void> followAddress(TaskHandle self, std::uint64_t epoch,
                                        std::shared_ptr<IrohEndpointing> endpoint, IrohNodeAddress address);
    asio::awaitable<void> acceptLoop(TaskHandle self, std::uint64_t epoch,
                                     std::shared_ptr<IrohEndpointing> endpoint);
    asio::awaitable<void> runClient(TaskHandle self, std::uint64_t epoch,
                                    std::shared_ptr<IrohEndpointing> endpoint, IrohNodeAddress remoteAddress);
    asio::awaitable<void> readLoop(TaskHandle self, std::shared_ptr<IrohStream> stream);

    void observePath(IrohStream& stream, std::uint64_t epoch);
    StreamID registerLocked(const std::shared_ptr<IrohStream>& stream, bool sendsAtOnce,
                            asio::any_io_executor completions);
    // Registers the stream, publishes `connected` and starts its read task (returned); an empty
    // handle when the run ended meanwhile (the stream is then closed) or the stream is already gone.
    TaskHandle attach(const std::shared_ptr<IrohStream>& stream, std::uint64_t epoch);
    // How a stream leaves. `finish`: its sending direction ends after what it already holds (the
    // peer finished, or the stream is already gone). `abandon`: what it holds is dropped and its
    // connection closed at once (the peer broke, misbehaved or stopped reading).
    enum class Leave { finish, abandon };
    void detach(const std::shared_ptr<IrohStream>& stream, Leave how);
    // Takes a removed stream out of the backlog count; queues the drained notice when it was
    // the last backlogged one.
    void forgetBacklogLocked(StreamEntry& entry);
    // Updates the stream's backlog mark after its queue changed.
    void updateBacklogLocked(StreamEntry& entry);
    // Watches a stream above the high-water mark and detaches it when its writes stall.
    void watchStallLocked(StreamEntry& entry);
    // Watches an unproven stream's partial frame and detaches it when the frame is overdue.
    void watchFrameDeadlineLocked(StreamEntry& entry);
    // Drops the oldest unproven streams past maxUnprovenStreams; returns them for detaching.
    std::vector<std::shared_ptr<IrohStream>> unprovenPastCapLocked();

    // Returns whether a stream is backlogged once the message is queued.
    bool write(const QuorlinMessage& message, const Choice& choose);
    // Sends a stream's queued writes one after another; holds the session only between sends.
    static asio::awaitable<void> writeLoop(std::weak_ptr<IrohSession> weak, TaskHandle self,
                                           std::shared_ptr<IrohStream> stream);
    // A frame that a sender hands to its stream itself, once the lock is released.
    struct HandOver {
        std::shared_ptr<IrohStream> stream;
        SharedBytes frame;
        asio::any_io_executor completion; // where the stream says it took the frame
    };
    // Returns false, queuing nothing, when the stream must be abandoned instead: its waiting
    // writes would pass their ceiling. A frame with nothing before it on a stream that takes
    // bytes at once goes to `handOvers` instead of a write task.
    bool enqueueWriteLocked(StreamEntry& entry, const SharedBytes& frame,
                            std::optional<std::int64_t> generation, std::vector<HandOver>& handOvers);
    // Gives the frames to their streams (the lock not held) and accounts for each when it is taken.
    void handOver(std::vector<HandOver>& handOvers);
    void handedOver(const std::shared_ptr<IrohStream>& stream, const SharedBytes& frame, bool taken);
    // Hands the next queued frame over when it is small, else starts a write task for the queue.
    void handOverNextLocked(StreamEntry& entry, std::vector<HandOver>& handOvers);
    // Whether an unproven host stream's answers not taken by the peer pass their limit.
    bool unreadAnswersPastLimitLocked(const StreamEntry& entry, std::size_t unacknowledged) const;
    // Raises the approval generation: drops the writes sealed under the earlier approval that no
    // stream was handed yet, and returns the streams that were trusted under it, which trust
    // no more (and, when `revoked`, are owed a refusal).
    std::unordered_set<StreamID> endApprovalLocked(bool revoked);
    // After the stream took `frame` (all of it when `whole`) and its unread answers were judged:
    // ends the earlier approval's allowance once its bytes have left or the refusal was taken.
    void tookFrameLocked(StreamEntry& entry, const SharedBytes& frame, bool whole);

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
    NoUsableAddressHandler onNoUsableAddress_;
    DiagnosticHandler onDiagnostic_;
    PeerProvenHandler onPeerProven_;
    BacklogDrainedHandler onBacklogDrained_;
    std::deque<std::function<void()>> reports_; // made, not yet delivered, oldest first
    bool deliveringReports_ = false;
    std::size_t backloggedStreams_ = 0;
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
