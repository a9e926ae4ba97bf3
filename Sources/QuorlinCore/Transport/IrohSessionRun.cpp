#include "QuorlinCore/Transport/IrohSession.hpp"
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
    const bool portMoved = endpoint->tookAnotherPort();
    const bool known = writeSnapshot(
        [&](TransportDiagnosticSnapshot& s) {
            s.phase = TransportDiagnosticPhase::pairingApproval;
            s.advertisedCapabilities = TransportAdvertisedCapabilities::of(address);
            s.endpointPortChanged = portMoved;
        },
        epoch);
    if (!known)
        co_return;
    reportAddress(epoch, *endpoint, address);
    if (self.isCancelled())
        co_return;
    watchAddress(epoch, endpoint, address);
    co_await acceptLoop(self, epoch, endpoint);
}

void IrohSession::reportAddress(std::uint64_t epoch, const IrohEndpointing& endpoint,
                                const IrohNodeAddress& address) {
    const bool usable = endpoint.canBeReachedAt(address);
    {
        std::lock_guard guard(lock_);
        if (!isCurrentLocked(epoch))
            return;
        if (usable && onLocalAddress_)
            queueReportLocked([report = onLocalAddress_, address] { report(address); });
        else if (!usable && onNoUsableAddress_)
            queueReportLocked([report = onNoUsableAddress_] { report(); });
    }
    deliverReports();
}

void IrohSession::watchAddress(std::uint64_t epoch, std::shared_ptr<IrohEndpointing> endpoint,
                               IrohNodeAddress address) {
    std::weak_ptr<IrohSession> weak = weak_from_this();
    std::lock_guard guard(lock_);
    if (!isCurrentLocked(epoch) || !started_)
        return;
    tasks_.push_back(spawnTask(executor_,
                               [weak, epoch, endpoint = std::move(endpoint),
                                address = std::move(address)](TaskHandle self) -> asio::awaitable<void> {
                                   auto session = weak.lock();
                                   if (!session)
                                       co_return;
                                   co_await session->followAddress(self, epoch, endpoint, address);
                               }));
}

asio::awaitable<void> IrohSession::followAddress(TaskHandle self, std::uint64_t epoch,
                                                 std::shared_ptr<IrohEndpointing> endpoint,
                                                 IrohNodeAddress address) {
    for (;;) {
        try {
            CheckedMutex::assertNotHeld();
            address = co_await endpoint->nextLocalAddress(address);
        } catch (...) {
            co_return; // cancelled: the session stopped
        }
        if (self.isCancelled())
            co_return;
        const bool current = writeSnapshot(
            [&](TransportDiagnosticSnapshot& s) {
                s.advertisedCapabilities = TransportAdvertisedCapabilities::of(address);
            },
            epoch);
        if (!current)
            co_return;
        reportAddress(epoch, *endpoint, address);
    }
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

StreamID IrohSession::registerLocked(const std::shared_ptr<IrohStream>& stream, bool sendsAtOnce,
                                     asio::any_io_executor completions) {
    const StreamID id{++lastStreamSerial_};
    auto& entry = streams_[stream.get()];
    entry.stream = stream;
    entry.sendsAtOnce = sendsAtOnce;
    entry.completions = completions ? std::move(completions) : executor_;
    entry.id = id;
    return id;
}

TaskHandle IrohSession::attach(const std::shared_ptr<IrohStream>& stream, std::uint64_t epoch) {
    bool late = false;
    std::vector<std::shared_ptr<IrohStream>> evicted;
    CheckedMutex::assertNotHeld();
    const bool sendsAtOnce = stream->sendsAtOnce();
    const auto ownExecutor = stream->ownExecutor();
    {
        std::lock_guard guard(lock_);
        late = !isCurrentLocked(epoch);
        if (!late) {
            registerLocked(stream, sendsAtOnce, ownExecutor);
            if (role_ == Role::host)
                evicted = unprovenPastCapLocked();
        }
    }
    if (late) {
        // Accepted or dialled after a stop: close it, publish nothing.
        CheckedMutex::assertNotHeld();
        stream->close();
        return {};
    }
    for (const auto& old : evicted)
        detach(old, Leave::abandon);
    setState(TransportState::connected(), epoch);

    // The read task starts only now, so that `connected` is always published before a
    // `disconnected` of the same stream; a stop or detach meanwhile took the entry away.
    std::lock_guard guard(lock_);
    auto found = streams_.find(stream.get());
    if (found == streams_.end() || !started_)
        return {};
    std::weak_ptr<IrohSession> weak = weak_from_this();
    // On the stream's own executor where it has one: a chunk then reaches the delegate on the
    // thread that received it.
    found->second.reader = spawnTask(ownExecutor ? ownExecutor : executor_,
                                     [weak, stream](TaskHandle self) -> asio::awaitable<void> {
                                         auto session = weak.lock();
                                         if (!session)
                                             co_return;
                                         co_await session->readLoop(self, stream);
                                     });
    std::erase_if(tasks_, [](const TaskHandle& task) { return task.isFinished(); });
    tasks_.push_back(found->second.reader);
    return found->second.reader;
}

// A host session may hold many streams of devices that have not proven the key yet (a pairing
// waits for the user), but not without bound: a peer that merely connects must not grow it.
std::vector<std::shared_ptr<IrohStream>> IrohSession::unprovenPastCapLocked() {
    std::vector<StreamEntry*> unproven;
    for (auto& [key, entry] : streams_) {
        if (!entry.trusted())
            unproven.push_back(&entry);
    }
    std::vector<std::shared_ptr<IrohStream>> evicted;
    if (unproven.size() <= maxUnprovenStreams)
        return evicted;
    std::sort(unproven.begin(), unproven.end(),
              [](const StreamEntry* a, const StreamEntry* b) { return a->id.rawValue < b->id.rawValue; });
    for (std::size_t i = 0; i < unproven.size() - maxUnprovenStreams; ++i)
        evicted.push_back(unproven[i]->stream);
    return evicted;
}

void IrohSession::detach(const std::shared_ptr<IrohStream>& stream, Leave how) {
    CheckedMutex::assertNotHeld();
    std::vector<TaskHandle> tasks;
    bool nowEmpty = false;
    bool registered = false;
    {
        std::lock_guard guard(lock_);
        auto found = streams_.find(stream.get());
        if (found != streams_.end()) {
            registered = true;
            auto& entry = found->second;
            tasks = {entry.writer, entry.reader, entry.stallWatch, entry.deadlineWatch};
            forgetBacklogLocked(entry);
            streams_.erase(found); // unwritten data goes with the entry
        }
        nowEmpty = streams_.empty() && started_;
    }
    // A stream that is no longer registered was closed by whoever took it away (a stop finishes
    // its streams); it is only closed once more.
    if (how == Leave::abandon && registered)
        stream->abandon();
    else
        stream->close();
    // Frames arriving on a forgotten stream are dropped anyway; its reader need not wait for the
    // peer to close.
    for (auto& task : tasks)
        task.cancel();
    deliverReports();
    if (nowEmpty)
        setState(TransportState::disconnected());
}

} // namespace quorlin
