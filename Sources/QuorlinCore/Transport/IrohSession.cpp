/*
 * Builds the session and publishes its state and diagnostics through one ordered report queue.
 * Mutators change fields under the lock, queue a report capturing what to tell the owner, release
 * the lock, and then call deliverReports. start() raises runEpoch_ and spawns a run task that
 * captures only a weak reference; writes tagged with an older epoch are refused. stop() takes the
 * tasks, streams and endpoint out under the lock, then cancels and closes them outside it.
 */
#include "QuorlinCore/Transport/IrohSession.hpp"

#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

#include <algorithm>

namespace quorlin {

// Built with new because the constructor is private, and owned by a shared_ptr from the start, so
// that weak_from_this() works in start().
std::shared_ptr<IrohSession> IrohSession::create(Role role, std::optional<IrohNodeAddress> remoteAddress,
                                                 std::optional<SessionCipher> cipher,
                                                 ConfiguredRelayPosture configuredRelayPosture,
                                                 std::optional<Date> lastSuccessfulConnectionTime,
                                                 Clock clock, Sleep sleep, EndpointProvider endpointProvider,
                                                 asio::any_io_executor executor) {
    return std::shared_ptr<IrohSession>(new IrohSession(role, std::move(remoteAddress), std::move(cipher),
                                                        configuredRelayPosture, lastSuccessfulConnectionTime,
                                                        std::move(clock), std::move(sleep),
                                                        std::move(endpointProvider), std::move(executor)));
}

std::shared_ptr<IrohSession> IrohSession::create(Role role, RelayConfiguration relay, EndpointBinder bind,
                                                 std::optional<IrohNodeAddress> remoteAddress,
                                                 std::optional<SessionCipher> cipher,
                                                 std::optional<ConfiguredRelayPosture> configuredRelayPosture,
                                                 std::optional<Date> lastSuccessfulConnectionTime,
                                                 asio::any_io_executor executor) {
    // An explicit posture wins; without one, the relay's own diagnostic posture is shown.
    const auto posture = configuredRelayPosture.value_or(relay.diagnosticPosture());
    // The provider owns the binder and the relay setting, so every bind of this session uses the
    // same relay.
    EndpointProvider provider = [bind = std::move(bind), relay = std::move(relay)]() { return bind(relay); };
    return create(role, std::move(remoteAddress), std::move(cipher), posture, lastSuccessfulConnectionTime,
                  {}, {}, std::move(provider), std::move(executor));
}

IrohSession::IrohSession(Role role, std::optional<IrohNodeAddress> remoteAddress,
                         std::optional<SessionCipher> cipher, ConfiguredRelayPosture configuredRelayPosture,
                         std::optional<Date> lastSuccessfulConnectionTime, Clock clock, Sleep sleep,
                         EndpointProvider endpointProvider, asio::any_io_executor executor)
    : role_(role), remoteAddress_(std::move(remoteAddress)), endpointProvider_(std::move(endpointProvider)),
      clock_(clock ? std::move(clock) : systemClock()), sleep_(sleep ? std::move(sleep) : systemSleep()),
      executor_(executor ? std::move(executor) : TaskRuntime::shared().executor()) {
    if (cipher)
        cipher_ = std::make_shared<const SessionCipher>(*cipher);
    // Reads the clock once and takes a fresh random id; nothing is reported to the owner here.
    snapshot_ = TransportDiagnosticSnapshot::initial(configuredRelayPosture,
                                                     TransportAdvertisedCapabilities::of(remoteAddress_),
                                                     lastSuccessfulConnectionTime, clock_(), Uuid::random());
}

// Tasks hold the session while they run, so by now none runs; the endpoint and the streams are
// simply let go.
IrohSession::~IrohSession() = default;

TransportState IrohSession::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::shared_ptr<TransportSessionDelegate> IrohSession::delegate() const {
    std::lock_guard guard(lock_);
    // Null once the delegate has been destroyed, since only a weak reference is kept.
    return delegate_.lock();
}

void IrohSession::setDelegate(std::weak_ptr<TransportSessionDelegate> delegate) {
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
}

TransportDiagnosticSnapshot IrohSession::diagnosticSnapshot() const {
    std::lock_guard guard(lock_);
    return snapshot_;
}

IrohSession::LocalAddressHandler IrohSession::onLocalAddress() const {
    std::lock_guard guard(lock_);
    return onLocalAddress_;
}

void IrohSession::setOnLocalAddress(LocalAddressHandler handler) {
    std::lock_guard guard(lock_);
    onLocalAddress_ = std::move(handler);
}

void IrohSession::setOnNoUsableAddress(NoUsableAddressHandler handler) {
    std::lock_guard guard(lock_);
    onNoUsableAddress_ = std::move(handler);
}

IrohSession::DiagnosticHandler IrohSession::onDiagnostic() const {
    std::lock_guard guard(lock_);
    return onDiagnostic_;
}

void IrohSession::setOnDiagnostic(DiagnosticHandler handler) {
    std::lock_guard guard(lock_);
    onDiagnostic_ = std::move(handler);
}

IrohSession::PeerProvenHandler IrohSession::onPeerProven() const {
    std::lock_guard guard(lock_);
    return onPeerProven_;
}

void IrohSession::setOnPeerProven(PeerProvenHandler handler) {
    std::lock_guard guard(lock_);
    onPeerProven_ = std::move(handler);
}

void IrohSession::setOnBacklogDrained(BacklogDrainedHandler handler) {
    std::lock_guard guard(lock_);
    onBacklogDrained_ = std::move(handler);
}

bool IrohSession::isBacklogged() const {
    std::lock_guard guard(lock_);
    return backloggedStreams_ > 0;
}

std::size_t IrohSession::largestBacklog() const {
    std::lock_guard guard(lock_);
    // Zero when there are no streams.
    std::size_t largest = 0;
    for (const auto& [key, entry] : streams_)
        largest = std::max(largest, entry.queuedBytes);
    return largest;
}

void IrohSession::contain(const std::function<void()>& callback) noexcept {
    try {
        callback();
    } catch (...) {
        // The owner's failure is the owner's: the session's work goes on.
    }
}

void IrohSession::queueReportLocked(std::function<void()> report) {
    reports_.push_back(std::move(report));
}

// Reports are made under the lock, in one order, but delivered after it is released, from
// whichever thread made them. Delivering them one at a time from one queue keeps that order:
// a stale path or phase never overtakes a newer one on its way to the owner. A report made
// while a callback runs (on any thread, the callback's own included) waits for its turn.
void IrohSession::deliverReports() {
    // In debug builds this fails when the caller holds the lock, since the callbacks run below
    // must never run under it.
    CheckedMutex::assertNotHeld();
    {
        std::lock_guard guard(lock_);
        // Another caller, possibly an outer frame on this thread whose callback made a new report,
        // is draining already. It rechecks reports_ under the lock before stopping, so it also
        // delivers what was just queued.
        if (deliveringReports_)
            return;
        deliveringReports_ = true;
    }
    for (;;) {
        std::function<void()> report;
        {
            std::lock_guard guard(lock_);
            // The flag is cleared in the same locked section that finds the queue empty, so a
            // report queued right after is drained by its own caller's deliverReports() rather
            // than stranded.
            if (reports_.empty()) {
                deliveringReports_ = false;
                return;
            }
            report = std::move(reports_.front());
            reports_.pop_front();
        }
        contain(report);
    }
}

bool IrohSession::writeSnapshot(const std::function<void(TransportDiagnosticSnapshot&)>& change,
                                std::optional<std::uint64_t> epoch) {
    // The clock is read before locking so that it is never called while the lock is held.
    const auto now = clock_();
    {
        std::lock_guard guard(lock_);
        // A stale task is refused before the snapshot is touched. For example, a task of epoch 3
        // after a restart set runEpoch_ to 4 changes nothing and gets false.
        if (epoch && !isCurrentLocked(*epoch))
            return false;
        snapshot_.updatedAt = now;
        change(snapshot_);
        if (onDiagnostic_)
            queueReportLocked([report = onDiagnostic_, copy = snapshot_] { report(copy); });
    }
    deliverReports();
    return true;
}

bool IrohSession::setState(const TransportState& state, std::optional<std::uint64_t> epoch) {
    {
        std::lock_guard guard(lock_);
        if (epoch && !isCurrentLocked(*epoch))
            return false;
        state_ = state;
        // The delegate is resolved when the report is delivered, through the weak reference
        // captured now; a delegate destroyed by then gets nothing.
        queueReportLocked([this, weak = delegate_, state] {
            if (auto target = weak.lock())
                target->didChangeState(*this, state);
        });
    }
    deliverReports();
    return true;
}

void IrohSession::publishFailure(const TransportFailureDescriptor& failure,
                                 std::optional<std::uint64_t> epoch) {
    const bool written = writeSnapshot(
        [&](TransportDiagnosticSnapshot& s) {
            s.phase = TransportDiagnosticPhase::failed;
            s.failureCode = failure.code;
            s.sanitizedDetail = failure.detail;
            s.retryBackoffSeconds.reset();
        },
        epoch);
    // The state becomes failed only when the snapshot was written, so a stale epoch publishes
    // neither.
    if (written)
        setState(TransportState::failed(failure.detail), epoch);
}

void IrohSession::start() {
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(lock_);
        if (started_)
            return;
        started_ = true;
        // Each start gets a new epoch, so tasks left over from an earlier run find themselves
        // stale.
        epoch = ++runEpoch_;
    }
    // Written without an epoch because this run is current here. The retry count starts again from
    // zero.
    writeSnapshot([](TransportDiagnosticSnapshot& s) {
        s.phase = TransportDiagnosticPhase::endpointBind;
        s.failureCode.reset();
        s.sanitizedDetail.reset();
        s.retryCount = 0;
        s.retryBackoffSeconds.reset();
    });
    setState(TransportState::connecting());

    std::weak_ptr<IrohSession> weak = weak_from_this();
    // Only a weak pointer is captured: if the session is gone before the task first runs, the task
    // ends at once.
    auto runTask = spawnTask(executor_, [weak, epoch](TaskHandle self) -> asio::awaitable<void> {
        auto session = weak.lock();
        if (!session)
            co_return;
        co_await session->run(self, epoch);
    });
    bool ended = false;
    {
        std::lock_guard guard(lock_);
        // A stop() may have come between the locked sections. The task then belongs to no current
        // run, and it is cancelled rather than kept.
        if (isCurrentLocked(epoch)) {
            std::erase_if(tasks_, [](const TaskHandle& task) { return task.isFinished(); });
            tasks_.push_back(runTask);
        } else {
            ended = true;
        }
    }
    if (ended)
        runTask.cancel();
}

void IrohSession::stop() {
    stop(true);
}

void IrohSession::stop(bool publishingCancellation) {
    std::vector<TaskHandle> tasks;
    std::vector<std::shared_ptr<IrohStream>> streams;
    std::shared_ptr<IrohEndpointing> endpoint;
    {
        std::lock_guard guard(lock_);
        tasks.swap(tasks_);
        for (auto& [key, entry] : streams_) {
            streams.push_back(entry.stream);
            tasks.insert(tasks.end(), {entry.writer, entry.reader, entry.stallWatch, entry.deadlineWatch});
            // Leaving the backlog count may queue the drained notice that the deliverReports()
            // below delivers.
            forgetBacklogLocked(entry);
        }
        streams_.clear(); // unwritten data goes with the entries
        endpoint = std::move(endpoint_);
        // With started_ cleared, isCurrentLocked fails for every task of this run, and a later
        // start() begins a new epoch.
        started_ = false;
    }
    // Cancelling and closing wait until the lock is released, since none of these calls may run
    // under it.
    for (auto& task : tasks)
        task.cancel();
    deliverReports(); // a drained notice, so that no producer waits for a stopped session
    for (auto& stream : streams)
        stream->close();
    if (endpoint)
        endpoint->close();
    // failAndStop passes false so that its failure, not a cancellation, is the last snapshot and
    // state the owner sees.
    if (publishingCancellation) {
        writeSnapshot([](TransportDiagnosticSnapshot& s) {
            s.phase = TransportDiagnosticPhase::cancelled;
            s.failureCode = TransportFailureCode::cancellation;
            s.sanitizedDetail = std::string(TransportTexts::cancelled);
            s.retryBackoffSeconds.reset();
        });
        setState(TransportState::disconnected());
    }
}

void IrohSession::failAndStop(TransportFailureCode code, const std::string& detail) {
    stop(false);
    // Published without an epoch: stop(false) has already cleared started_, so any epoch check
    // would refuse the failure.
    publishFailure({code, detail, false});
}

} // namespace quorlin
