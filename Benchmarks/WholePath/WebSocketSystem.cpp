/*
 * Sets up the WebSocket comparison system. The constructor starts websocketd on a free loopback
 * port, serving a login shell through script, then waits until the port accepts connections before
 * running an io_context on one thread. Each channel connects and handshakes on the caller's
 * thread, then posts all later socket work to that io thread. A shared Connection holds the
 * socket, buffer, write queue and sink pointer, so handlers that outlive their channel still find
 * live state.
 */
#include "WebSocketSystem.hpp"

#include "ProcessFigures.hpp"
#include "ShellHome.hpp"
#include "Support/SshServer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <future>
#include <stdexcept>

namespace quorlin::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The socket side of a channel, kept alive by its pending operations: a channel may go while
// a read or write of its connection still waits to complete on the system's thread.
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(asio::io_context& io) : socket(io) {}

    void read() {
        // Each message is appended whole, then the buffer is emptied and the next read is issued,
        // so only one read is ever pending. An error, such as the socket being closed by shut(),
        // ends the sink and stops the chain.
        socket.async_read(buffer, [self = shared_from_this()](boost::system::error_code error, std::size_t) {
            if (error) {
                if (self->sink)
                    self->sink->end();
                return;
            }
            const auto data = self->buffer.cdata();
            if (self->sink)
                self->sink->append(std::string_view(static_cast<const char*>(data.data()), data.size()));
            self->buffer.consume(self->buffer.size());
            self->read();
        });
    }

    void writeNext() {
        // The string stays at the front of the queue until its write completes, so the buffer
        // given to async_write stays valid. The handler pops it and starts the next write only if
        // there was no error.
        socket.async_write(asio::buffer(queue.front()),
                           [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                               self->queue.pop_front();
                               if (!error && !self->queue.empty())
                                   self->writeNext();
                           });
    }

    void shut() {
        boost::system::error_code ignored;
        // Closes the TCP layer directly, with no WebSocket close frame. Errors are ignored because
        // the socket may already be closed.
        socket.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        socket.next_layer().close(ignored);
    }

    beast::websocket::stream<tcp::socket> socket;
    beast::flat_buffer buffer;
    std::deque<std::string> queue;
    // Set to none on the system's thread when the channel goes.
    OutputSink* sink = nullptr;
};

// One WebSocket connection: reads run as a chain of asynchronous reads on the system's thread,
// writes are queued there, one in flight at a time.
class WebSocketChannel final : public TerminalChannel {
public:
    WebSocketChannel(asio::io_context& io, std::uint16_t port)
        : io_(io), connection_(std::make_shared<Connection>(io)) {
        auto& socket = connection_->socket;
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        // Connect and handshake block on the caller's thread and throw on failure, out of open().
        // No read is pending yet, so the io thread does not touch this socket meanwhile.
        socket.next_layer().connect(endpoint);
        socket.next_layer().set_option(tcp::no_delay(true));
        socket.handshake("127.0.0.1:" + std::to_string(port), "/");
        socket.binary(true);
        // The sink is set before the first read is posted, so the first message already reaches
        // output_.
        connection_->sink = &output_;
        asio::post(io_, [connection = connection_] { connection->read(); });
    }

    // Lets go of the connection on the system's thread, after which nothing touches the output.
    ~WebSocketChannel() override {
        std::promise<void> done;
        // Waiting for the posted handler means the io thread will no longer append to output_ once
        // the destructor returns. It also keeps the reference to done valid. Channels must be
        // destroyed before their system, because this wait needs the io thread to be running.
        asio::post(io_, [connection = connection_, &done] {
            connection->sink = nullptr;
            connection->shut();
            done.set_value();
        });
        done.get_future().wait();
    }

    void write(std::string_view bytes) override {
        asio::post(io_, [connection = connection_, text = std::string(bytes)]() mutable {
            connection->queue.push_back(std::move(text));
            // A size of 1 means no write is in flight, so this one starts the chain. Otherwise the
            // running write's handler picks it up.
            if (connection->queue.size() == 1)
                connection->writeNext();
        });
    }

    void close() override {
        // The sink stays set, so the read error that follows the shutdown still ends the output.
        asio::post(io_, [connection = connection_] { connection->shut(); });
    }

private:
    asio::io_context& io_;
    std::shared_ptr<Connection> connection_;
};

} // namespace

WebSocketSystem::WebSocketSystem(const std::string& folder) {
    port_ = support::freeLoopbackPort();
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"websocketd", "--address=127.0.0.1", "--port=" + std::to_string(port_),
                                 "--binary=true", "--loglevel=error", "script", "-qfec", "bash --login -i",
                                 "/dev/null"},
        folder + "/websocketd.log", std::vector<std::string>{"SHELL=/bin/bash", "HOME=" + shellHome(folder)});
    // Polls every 10 ms for at most about 10 seconds.
    for (int i = 0; i < 1000 && !support::acceptsConnections(port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!support::acceptsConnections(port_))
        throw std::runtime_error("websocketd did not come up (see " + folder + "/websocketd.log)");
    // The work guard keeps run() from returning while no operation is pending.
    thread_ = std::thread([this] { io_.run(); });
}

WebSocketSystem::~WebSocketSystem() {
    // The server is stopped first. Releasing the guard then lets run() return once the pending
    // handlers finish, so the join can complete.
    server_.reset();
    work_.reset();
    thread_.join();
}

std::unique_ptr<TerminalChannel> WebSocketSystem::open() {
    return std::make_unique<WebSocketChannel>(io_, port_);
}

std::vector<pid_t> WebSocketSystem::serverProcesses() const {
    // websocketd itself plus each script process below it, leaving out the shells that script
    // runs.
    std::vector<pid_t> found{server_->pid()};
    for (const auto pid : ProcessFigures::descendants(server_->pid())) {
        if (ProcessFigures::name(pid) == "script")
            found.push_back(pid);
    }
    return found;
}

} // namespace quorlin::bench
