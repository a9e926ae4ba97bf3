// Frames a sender gives to its stream itself when nothing is queued before them.
#include "QuorlinCore/Transport/IrohSession.hpp"

#include <exception>

namespace quorlin {

// A frame chosen under the lock may meet a change of approval before it is given to its stream
// here: it then goes to a stream of the earlier approval, ahead of anything sent after the
// change. Such a stream's owner abandons it, which drops the frame with its connection, or
// sends it a refusal, which follows the frame.
void IrohSession::handOver(std::vector<HandOver>& handOvers) {
    CheckedMutex::assertNotHeld();
    for (auto& next : std::exchange(handOvers, {})) {
        auto stream = next.stream;
        auto frame = next.frame;
        try {
            // Told on the stream's own thread: the bookkeeping is short and wakes no other.
            stream->sendNow(frame, next.completion, [weak = weak_from_this(), stream, frame](bool taken) {
                if (auto session = weak.lock())
                    session->handedOver(stream, frame, taken);
            });
        } catch (...) {
            handedOver(stream, frame, false);
        }
    }
}

// The same bookkeeping as a write task's after each slice; then the write task takes what was
// queued meanwhile.
void IrohSession::handedOver(const std::shared_ptr<IrohStream>& stream, const SharedBytes& frame,
                             bool taken) {
    CheckedMutex::assertNotHeld();
    const auto unacknowledged = taken ? stream->unacknowledgedBytes() : 0;
    bool unread = false;
    std::vector<HandOver> next;
    {
        std::lock_guard guard(lock_);
        auto found = streams_.find(stream.get());
        if (found == streams_.end())
            return; // detached or stopped meanwhile
        auto& entry = found->second;
        if (taken) {
            entry.handingOver = false;
            entry.queuedBytes -= frame->capacity() + writeOverheadBytes;
            entry.unacknowledged = unacknowledged;
            entry.takenBytes += frame->size();
            entry.inFlightBytes = 0;
            ++entry.writeProgress;
            updateBacklogLocked(entry);
            unread = unreadAnswersPastLimitLocked(entry, unacknowledged);
            tookFrameLocked(entry, frame, true);
            if (!unread && (!entry.writer || entry.writer.isFinished()))
                handOverNextLocked(entry, next);
        }
    }
    deliverReports();
    if (!taken || unread) {
        detach(stream, Leave::abandon);
        return;
    }
    handOver(next);
}

// What was queued behind a frame being handed over: a small frame next in line is handed over
// from here too, on the stream's thread, so a burst's closing event or a reply queued meanwhile
// goes out without waking a write task's thread; anything else is left to a write task.
void IrohSession::handOverNextLocked(StreamEntry& entry, std::vector<HandOver>& handOvers) {
    while (!entry.writes.empty()) {
        auto& front = entry.writes.front();
        // Sealed under an approval that has since changed: dropped, never sent.
        if (front.generation && *front.generation != approvalGeneration_) {
            entry.queuedBytes -= front.frame->capacity() + writeOverheadBytes;
            entry.writes.pop_front();
            updateBacklogLocked(entry);
            continue;
        }
        if (entry.sendsAtOnce && front.frame->size() <= writeSliceBytes) {
            entry.handingOver = true;
            entry.inFlightBytes = front.frame->size();
            handOvers.push_back({entry.stream, std::move(front.frame), entry.completions});
            entry.writes.pop_front();
            return;
        }
        entry.writer = spawnTask(executor_, [weak = weak_from_this(), stream = entry.stream](
                                                TaskHandle self) { return writeLoop(weak, self, stream); });
        return;
    }
}

} // namespace quorlin
