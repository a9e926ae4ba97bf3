#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Transport/TransportPathSelection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace quorlin {

namespace asio = boost::asio;

// Bytes that several writers may share without copying: one frame goes to every stream it is
// written to, and a transport may keep it until the peer has acknowledged it.
using SharedBytes = std::shared_ptr<const Bytes>;

// One bidirectional byte stream on a connection. Streams are shared objects: a session keys
// its registry by the object's identity, so two handles to one stream must be one object.
//
// Every asynchronous operation honours the cancellation of the task that awaits it (asio's
// per-operation cancellation, type terminal): a cancelled operation ends promptly with
// operation_aborted. A session relies on this to end its tasks when it stops.
class IrohStream {
public:
    using PathObserver = std::function<void(const TransportPathSelection&)>;

    virtual ~IrohStream() = default;

    // Writes all bytes, in order; returns once they are handed over, and throws when the stream
    // can no longer be written. A session never has two sends of one stream in flight at once.
    virtual asio::awaitable<void> send(SharedBytes bytes) = 0;

    // Whether sendNow() hands bytes over.
    virtual bool sendsAtOnce() const { return false; }

    // Hands all bytes to the stream at once, on the calling thread, without waiting for them to
    // go anywhere; `done` runs later, on `executor`, with whether the stream took them (false:
    // it can no longer be written). The rules of send() apply: one send or sendNow at a time.
    // Only for streams whose sendsAtOnce() is true; by default the bytes fail.
    virtual void sendNow(SharedBytes bytes, asio::any_io_executor executor, std::function<void(bool)> done) {
        (void)bytes;
        asio::post(executor, [done = std::move(done)] { done(false); });
    }

    // The executor on which the stream's own operations complete (its transport's thread): a
    // reader that runs there gets a received chunk, and a sender the news that its bytes were
    // taken, without waking another thread. Whatever runs there must be quick and never wait.
    // None by default: the caller's own executor.
    virtual asio::any_io_executor ownExecutor() const { return {}; }

    // The next chunk from the peer, of any size; chunk boundaries mean nothing. Nothing, or an
    // empty chunk, means the peer has finished sending. Throws when the stream broke.
    virtual asio::awaitable<std::optional<Bytes>> receive() = 0;

    // Asks for reports of the network path the connection uses, now and whenever it changes;
    // the observer may be called on any thread. Only the latest observer receives reports. By
    // default: one report, at once and on the caller's thread, of an unknown path.
    virtual void observeSelectedPath(PathObserver observer) {
        observer(TransportPathSelection{SelectedTransportPath::unknown, std::nullopt});
    }

    // Lets the connection leave the relay for a direct path: its end exchanges addresses with
    // the peer and probes them. Called once the peer is trusted (a host once the device proved
    // the pairing key, a device for the host it dialled by key); before, the peer learns no
    // address of this end. Never waits. By default nothing: a stream without paths.
    virtual void allowDirectPaths() {}

    // Tells the peer that this end sends nothing more and stops path reports; never waits.
    virtual void close() = 0;

    // Gives the stream up: what is queued and not yet delivered is dropped at once, and the
    // connection under it, which carries nothing else, is closed, so the peer learns of it at
    // once. Stops path reports; never waits. By default the same as close().
    virtual void abandon() { close(); }

    // Bytes written to the stream that the peer has not acknowledged yet (queued or on their
    // way): what the stream still holds of this end's memory. None by default.
    virtual std::size_t unacknowledgedBytes() const { return 0; }
};

} // namespace quorlin
