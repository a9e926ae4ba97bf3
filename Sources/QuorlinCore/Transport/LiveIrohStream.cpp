#include "QuorlinCore/Transport/LiveIrohStream.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuorlinCore/Async/AsTuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace quorlin {
namespace {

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

} // namespace

// Reports a connection's path to one observer: at once, and then on each change the transport
// library tells of, so an idle connection costs nothing. Another path is reported at once; a
// round-trip time that moved on the same path at most once per LiveIrohStream::pathPollInterval,
// so a busy connection whose time jitters does not report on every acknowledgement, and a held
// change goes out when that time is over. Every look at the paths, and so every report, happens
// on the transport's I/O thread, one after another and in order; the observer is called under
// no lock.
class PathReporter : public std::enable_shared_from_this<PathReporter> {
public:
    PathReporter(std::shared_ptr<quictransport::Connection> connection, Sleep sleep,
                 asio::any_io_executor executor, IrohStream::PathObserver observer)
        : connection_(std::move(connection)), sleep_(std::move(sleep)), executor_(std::move(executor)),
          observer_(std::move(observer)) {}

    // Looks at the paths soon, on the I/O thread (any thread).
    void lookSoon() {
        asio::post(connection_->executor(), [weak = weak_from_this()] {
            if (auto reporter = weak.lock())
                reporter->look();
        });
    }

    // Looks at the paths and reports a change (on the I/O thread only, where the library tells
    // of changes).
    void look() {
        std::optional<TransportPathSelection> report;
        TaskHandle previousQuiet;
        {
            std::lock_guard guard(mutex_);
            if (stopped_)
                return;
            const auto selection = TransportPathSelection::project(candidatesOf(connection_->paths()));
            if (reported_ && *reported_ == selection)
                return;
            if (reported_ && reported_->path == selection.path && quiet_) {
                held_ = true; // the time alone moved: it waits for the end of the quiet time
                return;
            }
            reported_ = selection;
            held_ = false;
            quiet_ = true;
            previousQuiet = std::exchange(
                quietTime_, spawnTask(executor_, [weak = weak_from_this(), sleep = sleep_](TaskHandle self) {
                    return waitOutQuietTime(weak, std::move(self), sleep);
                }));
            report = selection;
        }
        previousQuiet.cancel();
        if (stopped_.load()) // checked last thing before the report, so a stopped reporter stays quiet
            return;
        observer_(*report);
    }

    // No report starts after this returns.
    void stop() {
        TaskHandle quiet;
        {
            std::lock_guard guard(mutex_);
            stopped_ = true;
            quiet = std::exchange(quietTime_, TaskHandle());
        }
        quiet.cancel();
    }

private:
    static asio::awaitable<void> waitOutQuietTime(std::weak_ptr<PathReporter> weak, TaskHandle self,
                                                  Sleep sleep) {
        try {
            co_await sleep(LiveIrohStream::pathPollInterval);
        } catch (...) {
            co_return; // only a cancellation ends it early
        }
        auto reporter = weak.lock();
        if (!reporter)
            co_return;
        bool held = false;
        {
            std::lock_guard guard(reporter->mutex_);
            if (self.isCancelled() || reporter->stopped_)
                co_return;
            reporter->quiet_ = false;
            held = std::exchange(reporter->held_, false);
        }
        if (held)
            reporter->lookSoon();
    }

    const std::shared_ptr<quictransport::Connection> connection_;
    const Sleep sleep_;
    const asio::any_io_executor executor_;
    const IrohStream::PathObserver observer_;

    std::mutex mutex_; // guards the fields below
    std::atomic<bool> stopped_{false};
    std::optional<TransportPathSelection> reported_;
    bool quiet_ = false; // a report went out less than the interval ago
    bool held_ = false;  // a change of the time alone waits for the quiet time's end
    TaskHandle quietTime_;
};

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
    stopPolling();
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

void LiveIrohStream::sendNow(SharedBytes bytes, asio::any_io_executor executor,
                             std::function<void(bool)> done) {
    if (!bytes)
        bytes = std::make_shared<const Bytes>();
    stream_->asyncWriteAll(
        std::move(bytes),
        asio::bind_executor(std::move(executor),
                            [done = std::move(done)](boost::system::error_code error) { done(!error); }));
}

asio::any_io_executor LiveIrohStream::ownExecutor() const {
    return connection_->executor();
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
    auto reporter = std::make_shared<PathReporter>(connection_, pollSleep_, executor_, std::move(observer));
    std::shared_ptr<PathReporter> previous;
    {
        std::lock_guard guard(pathLock_);
        if (closed_)
            return;
        previous = std::exchange(reporter_, reporter);
        connection_->onPathsChanged([weak = std::weak_ptr<PathReporter>(reporter)] {
            if (auto current = weak.lock())
                current->look();
        });
    }
    if (previous)
        previous->stop();
    reporter->lookSoon(); // the first report
}

void LiveIrohStream::allowDirectPaths() {
    connection_->allowDirectPaths();
}

void LiveIrohStream::stopPolling() {
    std::shared_ptr<PathReporter> reporter;
    {
        std::lock_guard guard(pathLock_);
        closed_ = true;
        reporter = std::exchange(reporter_, nullptr);
    }
    if (reporter) {
        connection_->onPathsChanged({});
        reporter->stop();
    }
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
