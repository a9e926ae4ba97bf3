#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"
#include "QuorlinCore/Transport/TransportError.hpp"

#include <vector>

namespace quorlin {

void IrohSession::send(const QuorlinMessage& message) {
    write(message, [this](StreamEntry& entry) -> std::optional<Delivery> {
        if (role_ == Role::client)
            return Delivery{cipher_, std::nullopt};
        if (!cipher_ || !entry.proven)
            return std::nullopt;
        return Delivery{cipher_, approvalGeneration_};
    });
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
            return Delivery{nullptr, std::nullopt};
        if (!cipher_)
            return std::nullopt;
        entry.sentApproval = true;
        return Delivery{cipher_, approvalGeneration_};
    });
}

// Chooses, encodes, frames and queues under one hold of the lock, so that concurrent sends queue
// in one order on every stream and no change of approval falls between choosing and queuing.
void IrohSession::write(const QuorlinMessage& message, const Choice& choose) {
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
            const auto payload = MessageCodec::encode(message, delivery.cipher.get());
            auto framed = MessageFraming::frameChecked(payload);
            // The peer refuses a frame above its limit and then reads the rest of the stream as
            // garbage; such a message is not written at all.
            if (!framed)
                throw TransportError(TransportError::Case::encodeFailed);
            frame = std::make_shared<const Bytes>(std::move(*framed));
        }
        enqueueWriteLocked(*entry, frame, delivery.generation);
    }
}

void IrohSession::enqueueWriteLocked(StreamEntry& entry, const SharedBytes& frame,
                                     std::optional<std::int64_t> generation) {
    if (entry.overflowed)
        return;
    if (entry.queuedBytes > 0 && entry.queuedBytes + frame->size() > maxQueuedBytesPerStream) {
        // The peer has stopped reading: treat the stream like one whose write failed. The
        // writer is most likely stuck in a send that will never finish; a fresh one detaches.
        entry.overflowed = true;
        entry.writes.clear();
        entry.writer.cancel();
        entry.writer = {};
    } else {
        entry.writes.push_back({frame, generation});
        entry.queuedBytes += frame->size();
    }
    if (!entry.writer || entry.writer.isFinished()) {
        entry.writer = spawnTask(executor_, [weak = weak_from_this(), stream = entry.stream](
                                                TaskHandle self) { return writeLoop(weak, self, stream); });
    }
}

asio::awaitable<void> IrohSession::writeLoop(std::weak_ptr<IrohSession> weak, TaskHandle self,
                                             std::shared_ptr<IrohStream> stream) {
    for (;;) {
        SharedBytes frame;
        bool overflowed = false;
        {
            auto session = weak.lock();
            if (!session || self.isCancelled())
                co_return;
            std::lock_guard guard(session->lock_);
            auto found = session->streams_.find(stream.get());
            if (found == session->streams_.end())
                co_return; // detached or stopped: its writes went with it
            auto& entry = found->second;
            overflowed = entry.overflowed;
            while (!overflowed && !entry.writes.empty()) {
                auto next = std::move(entry.writes.front());
                entry.writes.pop_front();
                // Sealed under an approval that has since changed: dropped, never sent.
                if (next.generation && *next.generation != session->approvalGeneration_) {
                    entry.queuedBytes -= next.frame->size();
                    continue;
                }
                frame = std::move(next.frame);
                break;
            }
            if (!overflowed && !frame) {
                entry.writer = {}; // the next write starts a new writer
                co_return;
            }
        }

        if (overflowed) {
            if (auto session = weak.lock())
                session->detach(stream);
            co_return;
        }

        bool sent = true;
        try {
            CheckedMutex::assertNotHeld();
            co_await stream->send(frame);
        } catch (...) {
            sent = false;
        }
        auto session = weak.lock();
        if (!session)
            co_return;
        if (!sent) {
            // A cancelled send belongs to a stream already detached or a session already stopped.
            if (!self.isCancelled())
                session->detach(stream);
            co_return;
        }
        std::lock_guard guard(session->lock_);
        auto found = session->streams_.find(stream.get());
        if (found != session->streams_.end())
            found->second.queuedBytes -= frame->size();
    }
}

void IrohSession::setApprovedPeer(const SessionCipher& cipher) {
    auto installed = std::make_shared<const SessionCipher>(cipher);
    std::lock_guard guard(lock_);
    cipher_ = std::move(installed);
    ++approvalGeneration_;
    for (auto& [key, entry] : streams_) {
        entry.proven = false;
        entry.sentApproval = false;
    }
}

std::unordered_set<StreamID> IrohSession::clearApprovedPeer() {
    std::unordered_set<StreamID> approved;
    std::lock_guard guard(lock_);
    for (auto& [key, entry] : streams_) {
        if (entry.proven || entry.sentApproval)
            approved.insert(entry.id);
        entry.proven = false;
        entry.sentApproval = false;
    }
    cipher_.reset();
    ++approvalGeneration_;
    return approved;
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
