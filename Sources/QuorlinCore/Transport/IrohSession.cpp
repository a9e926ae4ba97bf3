#include "QuorlinCore/Transport/IrohSession.hpp"

#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

namespace quorlin {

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
    const auto posture = configuredRelayPosture.value_or(relay.diagnosticPosture());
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

bool IrohSession::writeSnapshot(const std::function<void(TransportDiagnosticSnapshot&)>& change,
                                std::optional<std::uint64_t> epoch) {
    const auto now = clock_();
    TransportDiagnosticSnapshot copy;
    DiagnosticHandler report;
    {
        std::lock_guard guard(lock_);
        if (epoch && !isCurrentLocked(*epoch))
            return false;
        snapshot_.updatedAt = now;
        change(snapshot_);
        copy = snapshot_;
        report = onDiagnostic_;
    }
    CheckedMutex::assertNotHeld();
    if (report)
        report(copy);
    return true;
}

bool IrohSession::setState(const TransportState& state, std::optional<std::uint64_t> epoch) {
    std::shared_ptr<TransportSessionDelegate> target;
    {
        std::lock_guard guard(lock_);
        if (epoch && !isCurrentLocked(*epoch))
            return false;
        state_ = state;
        target = delegate_.lock();
    }
    CheckedMutex::assertNotHeld();
    if (target)
        target->didChangeState(*this, state);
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
        epoch = ++runEpoch_;
    }
    writeSnapshot([](TransportDiagnosticSnapshot& s) {
        s.phase = TransportDiagnosticPhase::endpointBind;
        s.failureCode.reset();
        s.sanitizedDetail.reset();
        s.retryCount = 0;
        s.retryBackoffSeconds.reset();
    });
    setState(TransportState::connecting());

    std::weak_ptr<IrohSession> weak = weak_from_this();
    auto runTask = spawnTask(executor_, [weak, epoch](TaskHandle self) -> asio::awaitable<void> {
        auto session = weak.lock();
        if (!session)
            co_return;
        co_await session->run(self, epoch);
    });
    bool ended = false;
    {
        std::lock_guard guard(lock_);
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
            tasks.push_back(entry.writer);
            tasks.push_back(entry.reader);
        }
        streams_.clear(); // unwritten data goes with the entries
        endpoint = std::move(endpoint_);
        started_ = false;
    }
    for (auto& task : tasks)
        task.cancel();
    CheckedMutex::assertNotHeld();
    for (auto& stream : streams)
        stream->close();
    if (endpoint)
        endpoint->close();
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
    publishFailure({code, detail, false});
}

} // namespace quorlin
