#pragma once

#include "QuicTransport/EndpointId.hpp"
#include "QuicTransport/PathInfo.hpp"

#include "QuicTransport/detail/Completion.hpp"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quictransport {

namespace detail {
class EndpointCore;
class QuicConnection;
} // namespace detail

class Stream;

// One QUIC connection, carrying exactly one bidirectional stream that the dialling side opens.
// Releasing the last handle (this and its Stream) closes the connection once the data written
// to it has been acknowledged, or once the peer has acknowledged none of it for the endpoint's
// release stall timeout. Asynchronous operations behave as described at Endpoint.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using StreamSignature = void(boost::system::error_code, std::shared_ptr<Stream>);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The key the peer proved in the handshake.
    const EndpointId& remoteId() const noexcept;
    const std::string& alpn() const noexcept;

    // The connection's network paths, as last updated by the I/O thread, while the connection is
    // up (none once it has closed): the selected one first, direct or through a relay, with its
    // smoothed round-trip time; after a move from the relay to a direct path, the relay path
    // follows, not selected, with the round-trip time it last had. A relay path's local address
    // is the relay's URL. A lock and a copy, cheap enough to poll.
    std::vector<PathInfo> paths() const;

    // Calls `observer` on the endpoint's I/O thread each time paths() has changed: another
    // selected path, a path more or fewer, a round-trip time that moved to another whole
    // millisecond; and once when the connection ends (paths() is then empty). Nothing is polled:
    // a connection whose paths stay as they are calls nothing. The observer must be quick and
    // must not wait. It replaces an earlier one; an empty function stops the calls, though a call
    // already under way on the I/O thread may still finish.
    void onPathsChanged(std::function<void()> observer);

    // Dialling side: opens the connection's stream; the peer's accept sees it at once, before
    // any byte is written. Errc::wrongRole on an accepted connection, streamAlreadyOpen the
    // second time.
    template <typename Token> auto asyncOpenStream(Token&& token) {
        return boost::asio::async_initiate<Token, StreamSignature>(
            [self = shared_from_this()](auto handler) {
                startStream(self, false, detail::Completion<StreamSignature>(std::move(handler)));
            },
            token);
    }

    // Accepting side: the stream the peer opened (accepted connections always have it).
    template <typename Token> auto asyncAcceptStream(Token&& token) {
        return boost::asio::async_initiate<Token, StreamSignature>(
            [self = shared_from_this()](auto handler) {
                startStream(self, true, detail::Completion<StreamSignature>(std::move(handler)));
            },
            token);
    }

    // Lets a connection that runs through a relay look for a direct path and move to it: the two
    // ends exchange their addresses and probe them. Until both ends have called it, neither
    // learns an address of the other and the connection stays on the relay. Call it once the
    // peer is trusted: the dialling side knows the peer by the key it dialled, the accepting side
    // once the peer has proven itself to the application. Returns at once; calling it again, or
    // on a direct connection, does nothing.
    void allowDirectPaths();

    // The executor of the endpoint's I/O thread. A handler bound to it runs on that thread
    // right after the library's own work, with no other thread woken; it must be quick and must
    // never wait, nor let go of the last handle to the Endpoint.
    boost::asio::any_io_executor executor() const;

    // Closes the connection at once (application code 0): unsent data is dropped, and every byte
    // written is let go of then, not when the last handle goes.
    void close();

private:
    friend class detail::EndpointCore;
    friend class Stream;
    Connection(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::QuicConnection> quic);
    static void startStream(const std::shared_ptr<Connection>& self, bool accepting,
                            detail::Completion<StreamSignature> handler);

    std::shared_ptr<detail::EndpointCore> core_;
    std::shared_ptr<detail::QuicConnection> quic_;
};

} // namespace quictransport
