#pragma once

// Part of the live endpoint adapter, the one place that uses the transport library; nothing
// outside the adapter includes this header.

#include "QuicTransport/Connection.hpp"
#include "QuicTransport/Stream.hpp"
#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Transport/IrohStream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace quorlin {

// A failed operation of the transport library: the library's own code, with a description in
// which the failure mapper finds the words that classify it (a dialled peer with another key
// is an authentication failure, a handshake that times out a timeout, an address-less peer
// unreachable). The description names no address, key or token.
class LiveTransportError : public boost::system::system_error {
public:
    explicit LiveTransportError(boost::system::error_code code);
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// Throws the error of a failed library operation: a cancellation as the plain operation_aborted
// error, anything else as a LiveTransportError.
[[noreturn]] void throwTransportFailure(boost::system::error_code error);

class PathReporter;

// The one bidirectional stream of a live connection, seen through IrohStream, with a reporter
// of the connection's network path that the transport library tells of each change.
class LiveIrohStream final : public IrohStream {
public:
    // At most this many bytes come back from one receive(); a large frame takes several.
    static constexpr std::size_t readLimit = 65'536;
    // A change of the round-trip time alone is reported at most once in this time; a change of
    // path goes out at once.
    static constexpr std::chrono::seconds pathPollInterval{2};

    // `pollSleep` waits out the time between two reports of a round-trip time, on `executor`.
    LiveIrohStream(std::shared_ptr<quictransport::Connection> connection,
                   std::shared_ptr<quictransport::Stream> stream, Sleep pollSleep,
                   asio::any_io_executor executor);
    // Stops the path reports; the connection closes once nothing holds it any more.
    ~LiveIrohStream() override;
    LiveIrohStream(const LiveIrohStream&) = delete;
    LiveIrohStream& operator=(const LiveIrohStream&) = delete;

    asio::awaitable<void> send(SharedBytes bytes) override;
    // The library takes the bytes on any thread and posts them to its I/O thread itself.
    bool sendsAtOnce() const override { return true; }
    void sendNow(SharedBytes bytes, asio::any_io_executor executor, std::function<void(bool)> done) override;
    // The transport's I/O thread.
    asio::any_io_executor ownExecutor() const override;
    asio::awaitable<std::optional<Bytes>> receive() override;
    // Reports at once and then on every change, on the transport's I/O thread; it replaces any
    // earlier observer.
    void observeSelectedPath(PathObserver observer) override;
    void allowDirectPaths() override;
    // Finishes the sending direction (in the background) and stops the reports. The receiving
    // direction stays open.
    void close() override;
    // Closes the connection at once, which drops everything queued on it and tells the peer.
    void abandon() override;
    std::size_t unacknowledgedBytes() const override;

private:
    // Stops the path reports for good.
    void stopPolling();

    const std::shared_ptr<quictransport::Connection> connection_;
    // Both halves: written and finished by this end, read from the peer.
    const std::shared_ptr<quictransport::Stream> stream_;
    const Sleep pollSleep_;
    const asio::any_io_executor executor_;

    std::mutex pathLock_; // guards the two fields below
    std::shared_ptr<PathReporter> reporter_;
    bool closed_ = false; // a closed stream reports nothing
};

} // namespace quorlin
