#include "QuorlinCore/Transport/LiveIrohStream.hpp"

#include "QuicTransport/Errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace quorlin {
namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// The failure mapper classifies a failed dial by words of its description, and several of the
// library's own descriptions would land in the wrong class: "the handshake timed out" reads as a
// handshake failure (not retried) though the host is merely offline, and a peer proving another
// key reads as nothing in particular. These descriptions say what the user should be told.
std::string describe(const boost::system::error_code& error) {
    using quictransport::Errc;
    if (error.category() == quictransport::transportCategory()) {
        switch (static_cast<Errc>(error.value())) {
        case Errc::peerIdMismatch:
            return "peer authentication failed: the peer's key is not the endpoint id that was dialled";
        case Errc::alpnRefused:
            return "the handshake failed: the peer does not speak this application protocol";
        case Errc::handshakeTimeout:
            return "the peer did not answer before the connection attempt timed out";
        case Errc::noUsableAddress:
            return "the peer is unreachable: it has no direct address this endpoint can reach";
        case Errc::connectionClosed:
            return "the connection was closed; the peer is unavailable";
        case Errc::statelessReset:
            return "the peer no longer knows the connection (it restarted); it is unavailable";
        default:
            break;
        }
    }
    return error.message();
}

std::vector<TransportPathCandidate> candidatesOf(const std::vector<quictransport::PathInfo>& paths) {
    std::vector<TransportPathCandidate> candidates;
    candidates.reserve(paths.size());
    for (const auto& path : paths) {
        TransportPathCandidate candidate;
        candidate.isSelected = path.selected;
        candidate.isDirect = path.kind == quictransport::PathKind::direct;
        candidate.isRelay = path.kind == quictransport::PathKind::relay;
        candidate.rttMilliseconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(path.roundTripTime).count());
        candidates.push_back(candidate);
    }
    return candidates;
}

// Reports the connection's path at once and then whenever it changes (another path, another
// round-trip time to the millisecond), until cancelled. Holds the connection while it runs.
asio::awaitable<void> pollPaths(TaskHandle self, std::shared_ptr<quictransport::Connection> connection,
                                Sleep sleep, IrohStream::PathObserver observer) {
    std::optional<TransportPathSelection> reported;
    for (;;) {
        const auto selection = TransportPathSelection::project(candidatesOf(connection->paths()));
        if (self.isCancelled())
            co_return; // checked last thing before a report, so a closed stream stays quiet
        if (!reported || *reported != selection) {
            reported = selection;
            observer(selection);
        }
        try {
            co_await sleep(LiveIrohStream::pathPollInterval);
        } catch (...) {
            // Only a cancellation ends a sleep early; the loop sees it.
        }
    }
}

} // namespace

LiveTransportError::LiveTransportError(boost::system::error_code code)
    : boost::system::system_error(code), description_(describe(code)) {}

void throwTransportFailure(boost::system::error_code error) {
    if (error == asio::error::operation_aborted)
        throw boost::system::system_error(error);
    throw LiveTransportError(error);
}

LiveIrohStream::LiveIrohStream(std::shared_ptr<quictransport::Connection> connection,
                               std::shared_ptr<quictransport::Stream> stream, Sleep pollSleep,
                               asio::any_io_executor executor)
    : connection_(std::move(connection)), stream_(std::move(stream)),
      pollSleep_(pollSleep ? std::move(pollSleep) : systemSleep()), executor_(std::move(executor)) {}

LiveIrohStream::~LiveIrohStream() {
    pathPolling_.cancel();
}

asio::awaitable<void> LiveIrohStream::send(SharedBytes bytes) {
    // The library keeps the shared frame, unchanged, until the peer acknowledges it; a frame
    // shared by several streams is never copied.
    if (!bytes)
        bytes = std::make_shared<const Bytes>();
    const auto written = co_await stream_->asyncWriteAll(std::move(bytes), asTuple);
    if (std::get<0>(written))
        throwTransportFailure(std::get<0>(written));
}

asio::awaitable<std::optional<Bytes>> LiveIrohStream::receive() {
    auto read = co_await stream_->asyncRead(readLimit, asTuple);
    if (std::get<0>(read))
        throwTransportFailure(std::get<0>(read));
    if (std::get<1>(read).empty())
        co_return std::nullopt; // the peer finished its direction
    co_return std::optional<Bytes>(std::move(std::get<1>(read)));
}

void LiveIrohStream::observeSelectedPath(PathObserver observer) {
    TaskHandle previous;
    {
        std::lock_guard guard(pathLock_);
        if (closed_)
            return;
        // Spawning never runs the poller inline, so it may happen under the lock.
        previous = std::exchange(
            pathPolling_,
            spawnTask(executor_,
                      [connection = connection_, sleep = pollSleep_,
                       observer = std::move(observer)](TaskHandle self) -> asio::awaitable<void> {
                          return pollPaths(std::move(self), connection, sleep, observer);
                      }));
    }
    previous.cancel();
}

void LiveIrohStream::allowDirectPaths() {
    connection_->allowDirectPaths();
}

void LiveIrohStream::stopPolling() {
    TaskHandle poller;
    {
        std::lock_guard guard(pathLock_);
        closed_ = true;
        poller = std::exchange(pathPolling_, TaskHandle());
    }
    poller.cancel();
}

void LiveIrohStream::abandon() {
    stopPolling();
    // The connection carries this stream only: closing it is the quickest way to free what it
    // holds (a reset stream would still keep its connection) and tells the peer at once.
    connection_->close();
}

std::size_t LiveIrohStream::unacknowledgedBytes() const {
    return static_cast<std::size_t>(stream_->unacknowledgedBytes());
}

void LiveIrohStream::close() {
    stopPolling();
    // The handler must not hold the stream: the library keeps it until the end has gone out,
    // which never happens while the peer reads nothing, and the stream holds its connection.
    // Releasing the last handle already waits (bounded) for the end to be acknowledged.
    stream_->asyncFinish([](boost::system::error_code) {});
}

} // namespace quorlin
