// Frames a sender gives to its stream itself when nothing is queued before them.
#include "QuorlinCore/Transport/IrohSession.hpp"

#include <exception>

namespace quorlin {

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
    {
        std::lock_guard guard(lock_);
        auto found = streams_.find(stream.get());
        if (found == streams_.end())
            return; // detached or stopped meanwhile
        auto& entry = found->second;
        if (taken) {
            entry.handingOver = false;
            entry.queuedBytes -= frame->capacity() + writeOverheadBytes;
            ++entry.writeProgress;
            updateBacklogLocked(entry);
            unread = unreadAnswersPastLimitLocked(entry, unacknowledged);
            if (!unread && !entry.writes.empty() && (!entry.writer || entry.writer.isFinished())) {
                entry.writer =
                    spawnTask(executor_, [weak = weak_from_this(), stream = entry.stream](TaskHandle self) {
                        return writeLoop(weak, self, stream);
                    });
            }
        }
    }
    deliverReports();
    if (!taken || unread)
        detach(stream, Leave::abandon);
}

} // namespace quorlin
