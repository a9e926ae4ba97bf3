#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"
#include "QuorlinCore/Transport/TransportError.hpp"

#include <algorithm>
#include <vector>

namespace quorlin {

namespace {

// The memory one queued frame holds on its stream.
std::size_t memoryOf(const Bytes& frame) {
    return frame.capacity() + IrohSession::writeOverheadBytes;
}

} // namespace

void IrohSession::send(const QuorlinMessage& message) {
    sendReportingBacklog(message);
}

IrohSession::Backlog IrohSession::sendReportingBacklog(const QuorlinMessage& message) {
    const bool backlogged = write(message, [this](StreamEntry& entry) -> std::optional<Delivery> {
        if (role_ == Role::client)
            return Delivery{cipher_, std::nullopt};
        if (!cipher_ || !entry.proven)
            return std::nullopt;
        return Delivery{cipher_, approvalGeneration_};
    });
    return backlogged ? Backlog::aboveHighWater : Backlog::belowHighWater;
}

void IrohSession::send(const QuorlinMessage& message, const std::unordered_set<StreamID>& streams,
                       bool sealed) {
    const auto kind = message.kind();
    if (kind != QuorlinMessage::Kind::pairingResponse && kind != QuorlinMessage::Kind::deviceApproval)
        throw TransportError(TransportError::Case::encodeFailed);
    write(message, [&](StreamEntry& entry) -> std::optional<Delivery> {
        if (!streams.contains(entry.id))
            return std::nullopt;
        if (!sealed)
            return Delivery{nullptr, std::nullopt,
                            entry.refusalOwed && kind == QuorlinMessage::Kind::deviceApproval};
        if (!cipher_)
            return std::nullopt;
        entry.sentApproval = true;
        return Delivery{cipher_, approvalGeneration_};
    });
}

// Chooses, encodes, frames and queues under one hold of the lock, so that concurrent sends queue
// in one order on every stream and no change of approval falls between choosing and queuing.
bool IrohSession::write(const QuorlinMessage& message, const Choice& choose) {
    bool backlogged = false;
    bool reportsWaiting = false;
    std::vector<std::shared_ptr<IrohStream>> pastCeiling;
    // Streams found past their ceiling are detached even when a later encoding fails.
    struct DetachAfterward {
        IrohSession& session;
        std::vector<std::shared_ptr<IrohStream>>& streams;
        ~DetachAfterward() {
            for (const auto& stream : streams)
                session.detach(stream, Leave::abandon);
        }
    } detachAfterward{*this, pastCeiling};
    // Frames queued are handed over even when a later encoding fails; before any detach.
    std::vector<HandOver> handOvers;
    struct HandOverAfterward {
        IrohSession& session;
        std::vector<HandOver>& frames;
        ~HandOverAfterward() { session.handOver(frames); }
    } handOverAfterward{*this, handOvers};
    {
        std::lock_guard guard(lock_);
        std::vector<std::pair<StreamEntry*, Delivery>> chosen;
        for (auto& [key, entry] : streams_) {
            if (auto delivery = choose(entry))
                chosen.emplace_back(&entry, std::move(*delivery));
        }
        if (chosen.empty())
            throw TransportError(TransportError::Case::notConnected);

        // Each form is encoded once: every stream of a form gets the same bytes (one nonce).
        SharedBytes plain;
        SharedBytes sealed;
        for (auto& [entry, delivery] : chosen) {
            auto& frame = delivery.cipher ? sealed : plain;
            if (!frame) {
                auto framed = MessageFraming::encodeFrame(message, delivery.cipher.get());
                // The peer refuses a frame above its limit and then reads the rest of the stream
                // as garbage; such a message is not written at all.
                if (!framed)
                    throw TransportError(TransportError::Case::encodeFailed);
                frame = std::move(*framed);
                // A plain frame is a short answer, mostly to a peer that proved nothing: kept at
                // its own size, so that a large recycled buffer does not count against that peer
                // as answers it left unread.
                if (!delivery.cipher && frame->capacity() > frame->size())
                    frame = std::make_shared<const Bytes>(frame->begin(), frame->end());
            }
            if (!enqueueWriteLocked(*entry, frame, delivery.generation, handOvers))
                pastCeiling.push_back(entry->stream);
            else if (delivery.refusal)
                entry->refusal = frame;
        }
        backlogged = backloggedStreams_ > 0;
        reportsWaiting = !reports_.empty();
    }
    handOver(handOvers);
    if (reportsWaiting)
        deliverReports();
    return backlogged;
}

bool IrohSession::enqueueWriteLocked(StreamEntry& entry, const SharedBytes& frame,
                                     std::optional<std::int64_t> generation,
                                     std::vector<HandOver>& handOvers) {
    if (entry.leaving)
        return true; // already on its way out
    const auto memory = memoryOf(*frame);
    // A producer that ignores the backlog, or a peer that proved nothing and does not read its
    // answers, loses the stream rather than growing the host's memory.
    if (entry.queuedBytes + memory > writeCeilingBytes || unreadAnswersPastLimitLocked(entry, memory)) {
        entry.leaving = true;
        entry.writes.clear();
        return false;
    }
    entry.writes.push_back({frame, generation});
    entry.queuedBytes += memory;
    updateBacklogLocked(entry);
    if (entry.handingOver || (entry.writer && !entry.writer.isFinished()))
        return true; // taken by the sender at work, after what is before it
    // Nothing before it: the sender's own thread gives it to the stream, which passes it on to
    // the transport's thread without a task of this session in between. Large frames go in
    // slices, by a write task.
    if (entry.sendsAtOnce && entry.writes.size() == 1 && frame->size() <= writeSliceBytes) {
        entry.handingOver = true;
        entry.inFlightBytes = frame->size();
        handOvers.push_back({entry.stream, std::move(entry.writes.front().frame), entry.completions});
        entry.writes.pop_front();
        return true;
    }
    entry.writer = spawnTask(executor_, [weak = weak_from_this(), stream = entry.stream](TaskHandle self) {
        return writeLoop(weak, self, stream);
    });
    return true;
}

bool IrohSession::unreadAnswersPastLimitLocked(const StreamEntry& entry, std::size_t unacknowledged) const {
    return role_ == Role::host && !entry.trusted() &&
           entry.queuedBytes + unacknowledged > unprovenBacklogLimit + entry.earlierApprovalBytes;
}

void IrohSession::updateBacklogLocked(StreamEntry& entry) {
    if (!entry.aboveHighWater && entry.queuedBytes > backlogHighWaterMark) {
        entry.aboveHighWater = true;
        ++backloggedStreams_;
        watchStallLocked(entry);
    } else if (entry.aboveHighWater && entry.queuedBytes <= backlogLowWaterMark) {
        forgetBacklogLocked(entry);
    }
}

void IrohSession::forgetBacklogLocked(StreamEntry& entry) {
    if (!entry.aboveHighWater)
        return;
    entry.aboveHighWater = false;
    if (--backloggedStreams_ == 0 && onBacklogDrained_)
        queueReportLocked(onBacklogDrained_);
}

// A backlogged stream whose writes do not move for writeStallLimit has a peer that stopped
// reading altogether; it is detached like one whose write failed. Progress is counted per
// slice handed over, so a slow reader keeps its stream however long its backlog lasts.
void IrohSession::watchStallLocked(StreamEntry& entry) {
    if (entry.stallWatch && !entry.stallWatch.isFinished())
        return;
    entry.stallWatch =
        spawnTask(executor_,
                  [weak = weak_from_this(), stream = entry.stream](TaskHandle self) -> asio::awaitable<void> {
                      for (;;) {
                          std::uint64_t mark = 0;
                          Sleep sleep;
                          {
                              auto session = weak.lock();
                              if (!session || self.isCancelled())
                                  co_return;
                              std::lock_guard guard(session->lock_);
                              auto found = session->streams_.find(stream.get());
                              if (found == session->streams_.end())
                                  co_return;
                              mark = found->second.writeProgress;
                              sleep = session->sleep_;
                          }
                          co_await sleep(writeStallLimit);
                          auto session = weak.lock();
                          if (!session)
                              co_return;
                          bool stalled = false;
                          {
                              std::lock_guard guard(session->lock_);
                              auto found = session->streams_.find(stream.get());
                              if (found == session->streams_.end())
                                  co_return;
                              auto& watched = found->second;
                              if (!watched.aboveHighWater) {
                                  watched.stallWatch = {}; // the next backlog starts a new watch
                                  co_return;
                              }
                              stalled = watched.writeProgress == mark;
                          }
                          if (stalled) {
                              session->detach(stream, Leave::abandon);
                              co_return;
                          }
                      }
                  });
}

// Hands a stream's queued frames to it one after another, large ones in slices, so that the
// session sees the peer's progress and no single send holds more than a slice of it.
asio::awaitable<void> IrohSession::writeLoop(std::weak_ptr<IrohSession> weak, TaskHandle self,
                                             std::shared_ptr<IrohStream> stream) {
    for (;;) {
        SharedBytes frame;
        bool dropsReported = false;
        {
            auto session = weak.lock();
            if (!session || self.isCancelled())
                co_return;
            std::lock_guard guard(session->lock_);
            auto found = session->streams_.find(stream.get());
            if (found == session->streams_.end())
                co_return; // detached or stopped: its writes went with it
            auto& entry = found->second;
            while (!entry.writes.empty()) {
                auto next = std::move(entry.writes.front());
                entry.writes.pop_front();
                // Sealed under an approval that has since changed: dropped, never sent.
                if (next.generation && *next.generation != session->approvalGeneration_) {
                    entry.queuedBytes -= memoryOf(*next.frame);
                    session->updateBacklogLocked(entry);
                    continue;
                }
                frame = std::move(next.frame);
                entry.inFlightBytes = frame->size();
                break;
            }
            dropsReported = !session->reports_.empty();
            if (!frame) {
                entry.writer = {}; // the next write starts a new writer
            }
        }
        // A drained notice of dropped writes goes out before the next send.
        if (dropsReported) {
            if (auto session = weak.lock())
                session->deliverReports();
        }
        if (!frame)
            co_return;

        for (std::size_t offset = 0; offset < frame->size() || offset == 0;) {
            const auto length = std::min(writeSliceBytes, frame->size() - offset);
            SharedBytes slice = frame;
            if (length < frame->size()) {
                const auto begin = frame->begin() + static_cast<std::ptrdiff_t>(offset);
                slice = std::make_shared<const Bytes>(begin, begin + static_cast<std::ptrdiff_t>(length));
            }
            bool sent = true;
            bool reportsWaiting = false;
            try {
                CheckedMutex::assertNotHeld();
                co_await stream->send(slice);
            } catch (...) {
                sent = false;
            }
            auto session = weak.lock();
            if (!session)
                co_return;
            if (!sent) {
                // A cancelled send belongs to a stream already detached or a session already
                // stopped.
                if (!self.isCancelled())
                    session->detach(stream, Leave::abandon);
                co_return;
            }
            offset += length;
            const bool last = offset >= frame->size();
            // What the stream holds beside this queue counts against an unproven peer too.
            CheckedMutex::assertNotHeld();
            const auto unacknowledged = stream->unacknowledgedBytes();
            bool unread = false;
            {
                std::lock_guard guard(session->lock_);
                auto found = session->streams_.find(stream.get());
                if (found == session->streams_.end())
                    co_return;
                auto& entry = found->second;
                entry.queuedBytes -= last ? length + memoryOf(*frame) - frame->size() : length;
                entry.unacknowledged = unacknowledged;
                entry.takenBytes += length;
                entry.inFlightBytes -= length;
                ++entry.writeProgress;
                session->updateBacklogLocked(entry);
                reportsWaiting = !session->reports_.empty();
                unread = session->unreadAnswersPastLimitLocked(entry, unacknowledged);
                session->tookFrameLocked(entry, frame, last);
            }
            if (reportsWaiting)
                session->deliverReports();
            if (unread) {
                session->detach(stream, Leave::abandon);
                co_return;
            }
            if (last)
                break;
        }
    }
}

std::unordered_set<StreamID> IrohSession::endApprovalLocked(bool revoked) {
    std::unordered_set<StreamID> trusted;
    ++approvalGeneration_;
    for (auto& item : streams_) {
        auto& entry = item.second;
        const auto before = entry.writes.size();
        std::erase_if(entry.writes, [&](const PendingWrite& write) {
            if (!write.generation || *write.generation == approvalGeneration_)
                return false;
            entry.queuedBytes -= memoryOf(*write.frame);
            return true;
        });
        if (entry.writes.size() != before)
            updateBacklogLocked(entry);
        if (entry.trusted()) {
            trusted.insert(entry.id);
            // What it still holds of that approval is ahead of anything sent it from now on.
            entry.earlierApprovalBytes = entry.queuedBytes + entry.unacknowledged;
            entry.earlierApprovalEnd = entry.takenBytes + entry.inFlightBytes;
            for (const auto& write : entry.writes)
                entry.earlierApprovalEnd += write.frame->size();
            entry.refusalOwed = revoked;
            entry.refusal.reset();
            entry.refusalTaken = false;
        }
        entry.proven = false;
        entry.sentApproval = false;
    }
    return trusted;
}

void IrohSession::tookFrameLocked(StreamEntry& entry, const SharedBytes& frame, bool whole) {
    if (whole && entry.refusal && entry.refusal == frame) {
        // Everything of the earlier approval is ahead of the refusal; the peer now learns why
        // its frames go unanswered.
        entry.refusal.reset();
        entry.refusalOwed = false;
        entry.refusalTaken = true;
        entry.earlierApprovalBytes = 0;
    }
    if (entry.earlierApprovalBytes > 0 && entry.takenBytes >= entry.unacknowledged &&
        entry.takenBytes - entry.unacknowledged >= entry.earlierApprovalEnd)
        entry.earlierApprovalBytes = 0; // acknowledged: those bytes have left
}

std::unordered_set<StreamID> IrohSession::setApprovedPeer(const SessionCipher& cipher) {
    auto installed = std::make_shared<const SessionCipher>(cipher);
    std::unordered_set<StreamID> earlier;
    {
        std::lock_guard guard(lock_);
        cipher_ = std::move(installed);
        earlier = endApprovalLocked(false);
    }
    // A drained notice of the dropped writes.
    deliverReports();
    return earlier;
}

std::unordered_set<StreamID> IrohSession::clearApprovedPeer() {
    std::unordered_set<StreamID> approved;
    {
        std::lock_guard guard(lock_);
        approved = endApprovalLocked(true);
        cipher_.reset();
    }
    deliverReports();
    return approved;
}

void IrohSession::abandonStreams(const std::unordered_set<StreamID>& streams) {
    std::vector<std::shared_ptr<IrohStream>> chosen;
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, entry] : streams_) {
            if (streams.contains(entry.id))
                chosen.push_back(entry.stream);
        }
    }
    for (const auto& stream : chosen)
        detach(stream, Leave::abandon);
}

std::int64_t IrohSession::currentApprovalGeneration() const {
    std::lock_guard guard(lock_);
    return approvalGeneration_;
}

void IrohSession::markPairingApproval() {
    writeSnapshot(
        [](TransportDiagnosticSnapshot& s) { s.phase = TransportDiagnosticPhase::pairingApproval; });
}

void IrohSession::markEncryptedSessionReady() {
    writeSnapshot([](TransportDiagnosticSnapshot& s) {
        s.phase = TransportDiagnosticPhase::encryptedSessionReady;
        s.failureCode.reset();
        s.sanitizedDetail.reset();
        s.retryBackoffSeconds.reset();
        s.lastSuccessfulConnectionTime = s.updatedAt; // the clock reading of this write
    });
}

} // namespace quorlin
