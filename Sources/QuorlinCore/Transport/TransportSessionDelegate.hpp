#pragma once

#include "QuorlinCore/Messages/QuorlinMessage.hpp"
#include "QuorlinCore/Transport/FrameOrigin.hpp"
#include "QuorlinCore/Transport/TransportState.hpp"

namespace quorlin {

class TransportSession;

// What a transport session tells its owner. The calls come from the session's own tasks, on
// any thread, never while the session holds its lock; an owner moves the work onto its main
// executor before touching its own state. Messages of one stream arrive in order; messages of
// different streams may interleave, and calls may come from several threads at once.
class TransportSessionDelegate {
public:
    virtual ~TransportSessionDelegate() = default;

    // The session assigned a new state (also when it equals the old one).
    virtual void didChangeState(TransportSession& transport, const TransportState& state) = 0;

    // A message arrived; `authenticated` is true when it came sealed and opened with the
    // session's cipher, false when it came plain.
    virtual void didReceive(TransportSession& transport, const QuorlinMessage& message,
                            bool authenticated) = 0;

    // The same with the message's origin; the session calls only this one. By default it drops
    // the origin and calls didReceive.
    virtual void didReceiveWithOrigin(TransportSession& transport, const QuorlinMessage& message,
                                      bool authenticated, const FrameOrigin& origin) {
        (void)origin;
        didReceive(transport, message, authenticated);
    }
};

} // namespace quorlin
