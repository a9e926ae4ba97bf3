#pragma once

#include "QuorlinCore/Messages/QuorlinMessage.hpp"
#include "QuorlinCore/Transport/TransportKind.hpp"
#include "QuorlinCore/Transport/TransportSessionDelegate.hpp"
#include "QuorlinCore/Transport/TransportState.hpp"

#include <memory>

namespace quorlin {

// A session that carries messages between the host and one paired device, as its owner drives
// it. Owners call every operation from their main executor; none of them waits for the
// session's tasks.
class TransportSession {
public:
    virtual ~TransportSession() = default;

    virtual TransportKind kind() const = 0;

    // The last state the session published.
    virtual TransportState state() const = 0;

    // The owner's callbacks, held weakly: the session never keeps its owner alive, and a call
    // whose delegate is gone is skipped.
    virtual std::shared_ptr<TransportSessionDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<TransportSessionDelegate> delegate) = 0;

    // Begins the session's work on its own task and returns at once; failures come later as
    // state and diagnostics. A throw counts as a failed start.
    virtual void start() = 0;

    // Ends the session's work, closes its streams and endpoint, and publishes the cancellation.
    virtual void stop() = 0;

    // Queues one message for writing and returns before any byte is written.
    virtual void send(const QuorlinMessage& message) = 0;
};

} // namespace quorlin
