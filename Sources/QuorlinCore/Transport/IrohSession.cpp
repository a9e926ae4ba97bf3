#include "QuorlinCore/Transport/IrohSession.hpp"

#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

#include <algorithm>
#include <chrono>

namespace quorlin {
namespace {

// After a failed accept the loop waits before asking again, so that an endpoint that keeps
// failing cannot spin a thread: 50 ms, doubling up to 1 s, back to the start after a success.
constexpr std::chrono::milliseconds firstAcceptRetryWait{50};
constexpr std::chrono::milliseconds longestAcceptRetryWait{1000};

} // namespace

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

asio::awaitable<void> IrohSession::run(TaskHandle self, std::uint64_t epoch) {
    std::shared_ptr<IrohEndpointing> endpoint;
    std::exception_ptr failure;
    try {
        CheckedMutex::assertNotHeld();
        endpoint = co_await endpointProvider_();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!endpoint) {
        if (self.isCancelled())
            co_return;
        publishFailure(TransportFailureMapper::map(failure, TransportFailureStage::endpointBind,
                                                   diagnosticSnapshot().configuredRelayPosture),
                       epoch);
        co_return;
    }

    bool late = false;
    {
        std::lock_guard guard(lock_);
        late = self.isCancelled() || !isCurrentLocked(epoch);
        if (!late)
            endpoint_ = endpoint;
    }
    if (late) {
        // Bound after a stop: nobody will close it otherwise.
        CheckedMutex::assertNotHeld();
        endpoint->close();
        co_return;
    }

    if (role_ == Role::client) {
        if (!remoteAddress_) {
            bool current = false;
            {
                std::lock_guard guard(lock_);
                current = isCurrentLocked(epoch);
            }
            if (current)
                failAndStop(TransportFailureCode::invalidPairingOrConfiguration,
                            std::string(TransportTexts::noHostAddress));
            co_return;
        }
        co_await runClient(self, epoch, endpoint, *remoteAddress_);
        co_return;
    }

    IrohNodeAddress address;
    try {
        CheckedMutex::assertNotHeld();
        address = co_await endpoint->localAddress();
    } catch (...) {
        co_return; // only a cancellation ends the wait for the address
    }
    if (self.isCancelled())
        co_return;
    const bool known = writeSnapshot(
        [&](TransportDiagnosticSnapshot& s) {
            s.phase = TransportDiagnosticPhase::pairingApproval;
            s.advertisedCapabilities = TransportAdvertisedCapabilities::of(address);
        },
        epoch);
    if (!known)
        co_return;
    if (auto report = onLocalAddress())
        report(address);
    if (self.isCancelled())
        co_return;
    co_await acceptLoop(self, epoch, endpoint);
}

asio::awaitable<void> IrohSession::acceptLoop(TaskHandle self, std::uint64_t epoch,
                                              std::shared_ptr<IrohEndpointing> endpoint) {
    std::chrono::milliseconds retryWait{0};
    for (;;) {
        std::shared_ptr<IrohStream> stream;
        bool failed = false;
        try {
            CheckedMutex::assertNotHeld();
            stream = co_await endpoint->acceptNext();
        } catch (...) {
            failed = true;
        }
        if (failed) {
            // One bad incoming connection is no reason to stop accepting; wait a little first.
            if (self.isCancelled())
                co_return;
            retryWait = retryWait.count() == 0 ? firstAcceptRetryWait
                                               : std::min(retryWait * 2, longestAcceptRetryWait);
            try {
                co_await sleep_(retryWait);
            } catch (...) {
                co_return;
            }
            continue;
        }
        retryWait = std::chrono::milliseconds{0};
        if (!stream)
            co_return; // the endpoint was closed
        if (self.isCancelled()) {
            stream->close();
            co_return;
        }
        observePath(*stream, epoch);
        writeSnapshot(
            [](TransportDiagnosticSnapshot& s) { s.phase = TransportDiagnosticPhase::quicConnected; }, epoch);
        attach(stream, epoch);
        if (self.isCancelled())
            co_return;
    }
}

void IrohSession::observePath(IrohStream& stream, std::uint64_t epoch) {
    std::weak_ptr<IrohSession> weak = weak_from_this();
    CheckedMutex::assertNotHeld();
    stream.observeSelectedPath([weak, epoch](const TransportPathSelection& selection) {
        auto session = weak.lock();
        if (!session)
            return;
        session->writeSnapshot(
            [&](TransportDiagnosticSnapshot& s) {
                s.selectedPath = selection.path;
                s.selectedPathRTTMilliseconds = selection.rttMilliseconds;
            },
            epoch);
    });
}

StreamID IrohSession::registerLocked(const std::shared_ptr<IrohStream>& stream) {
    const StreamID id{++lastStreamSerial_};
    auto& entry = streams_[stream.get()];
    entry.stream = stream;
    entry.id = id;
    return id;
}

TaskHandle IrohSession::attach(const std::shared_ptr<IrohStream>& stream, std::uint64_t epoch) {
    bool late = false;
    {
        std::lock_guard guard(lock_);
        late = !isCurrentLocked(epoch);
        if (!late)
            registerLocked(stream);
    }
    if (late) {
        // Accepted or dialled after a stop: close it, publish nothing.
        CheckedMutex::assertNotHeld();
        stream->close();
        return {};
    }
    setState(TransportState::connected(), epoch);

    // The read task starts only now, so that `connected` is always published before a
    // `disconnected` of the same stream; a stop or detach meanwhile took the entry away.
    std::lock_guard guard(lock_);
    auto found = streams_.find(stream.get());
    if (found == streams_.end() || !started_)
        return {};
    std::weak_ptr<IrohSession> weak = weak_from_this();
    found->second.reader = spawnTask(executor_, [weak, stream](TaskHandle self) -> asio::awaitable<void> {
        auto session = weak.lock();
        if (!session)
            co_return;
        co_await session->readLoop(self, stream);
    });
    std::erase_if(tasks_, [](const TaskHandle& task) { return task.isFinished(); });
    tasks_.push_back(found->second.reader);
    return found->second.reader;
}

void IrohSession::detach(const std::shared_ptr<IrohStream>& stream) {
    CheckedMutex::assertNotHeld();
    stream->close();
    TaskHandle writer;
    TaskHandle reader;
    bool nowEmpty = false;
    {
        std::lock_guard guard(lock_);
        auto found = streams_.find(stream.get());
        if (found != streams_.end()) {
            writer = found->second.writer;
            reader = found->second.reader;
            streams_.erase(found); // unwritten data goes with the entry
        }
        nowEmpty = streams_.empty() && started_;
    }
    // Frames arriving on a forgotten stream are dropped anyway; its reader need not wait for the
    // peer to close.
    writer.cancel();
    reader.cancel();
    if (nowEmpty)
        setState(TransportState::disconnected());
}

} // namespace quorlin
