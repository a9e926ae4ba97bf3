#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Messages/AgentEvent.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorlin {

// The part of a terminal-backed session that its terminal's threads call into: it turns output
// chunks and the exit into events. The terminal's callbacks hold this small object rather than
// the session, so a session can go away while a callback runs and the reader thread never ends
// up destroying the session.
class SessionEventSink {
public:
    using EventHandler = std::function<void(const AgentEvent&)>;
    using RawOutputHandler = std::function<void(const Bytes&)>;

    explicit SessionEventSink(Uuid sessionID) : sessionID_(sessionID) {}

    void setOnRawOutput(RawOutputHandler handler);
    void setOnEvent(EventHandler handler);

    // Marks the next exit as asked for: it reports `finished` whatever the exit code.
    void markStoppedByUser() { stoppedByUser_ = true; }
    void clearStoppedByUser() { stoppedByUser_ = false; }

    void send(AgentEventKind kind, std::optional<std::string> message) const;

    // Raw output, then an `output` event when the chunk opens a burst (one event per burst, not
    // per chunk), then `needsInput` when the chunk, read alone as UTF-8, ends with a prompt.
    void handleOutput(const Bytes& chunk) const;
    // The terminal found no more output for now: the next chunk opens a new burst.
    void handleBurstEnd() const { inBurst_ = false; }

    // `finished` when stopped by the user or for code 0; otherwise `failed` with
    // failurePrefix + code.
    void handleExit(std::int32_t exitCode, const std::string& failurePrefix) const;

private:
    struct Handlers {
        RawOutputHandler onRawOutput;
        EventHandler onEvent;
    };
    std::shared_ptr<const Handlers> handlers() const;

    const Uuid sessionID_;
    std::atomic<bool> stoppedByUser_{false};
    // Set by the first chunk of a burst; both calls come from the terminal's read thread.
    mutable std::atomic<bool> inBurst_{false};
    mutable std::mutex mutex_;
    // Swapped as a whole so that callbacks run on a copy, never under the lock.
    std::shared_ptr<const Handlers> handlers_ = std::make_shared<Handlers>();
};

} // namespace quorlin
