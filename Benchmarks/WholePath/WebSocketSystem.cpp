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

// One WebSocket connection: reads run as a chain of asynchronous reads on the system's thread,
// writes are queued there, one in flight at a time.
class WebSocketChannel final : public TerminalChannel {
public:
    WebSocketChannel(asio::io_context& io, std::uint16_t port) : io_(io), socket_(io) {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        socket_.next_layer().connect(endpoint);
        socket_.next_layer().set_option(tcp::no_delay(true));
        socket_.handshake("127.0.0.1:" + std::to_string(port), "/");
        socket_.binary(true);
        asio::post(io_, [this] { read(); });
    }

    ~WebSocketChannel() override {
        close();
        readsEnded_.get_future().wait();
    }

    void write(std::string_view bytes) override {
        asio::post(io_, [this, text = std::string(bytes)]() mutable {
            queue_.push_back(std::move(text));
            if (queue_.size() == 1)
                writeNext();
        });
    }

    void close() override {
        if (closed_)
            return;
        closed_ = true;
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            socket_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            socket_.next_layer().close(ignored);
        });
    }

private:
    void read() {
        socket_.async_read(buffer_, [this](boost::system::error_code error, std::size_t) {
            if (error) {
                output_.end();
                readsEnded_.set_value();
                return;
            }
            const auto data = buffer_.cdata();
            output_.append(std::string_view(static_cast<const char*>(data.data()), data.size()));
            buffer_.consume(buffer_.size());
            read();
        });
    }

    void writeNext() {
        socket_.async_write(asio::buffer(queue_.front()), [this](boost::system::error_code error, std::size_t) {
            queue_.pop_front();
            if (!error && !queue_.empty())
                writeNext();
        });
    }

    asio::io_context& io_;
    beast::websocket::stream<tcp::socket> socket_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::promise<void> readsEnded_;
    bool closed_ = false;
};

} // namespace

WebSocketSystem::WebSocketSystem(const std::string& folder) {
    port_ = support::freeLoopbackPort();
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"websocketd", "--address=127.0.0.1", "--port=" + std::to_string(port_),
                                 "--binary=true", "--loglevel=error", "script", "-qfec", "bash --login -i",
                                 "/dev/null"},
        folder + "/websocketd.log", std::vector<std::string>{"SHELL=/bin/bash", "HOME=" + shellHome(folder)});
    for (int i = 0; i < 1000 && !support::acceptsConnections(port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!support::acceptsConnections(port_))
        throw std::runtime_error("websocketd did not come up (see " + folder + "/websocketd.log)");
    thread_ = std::thread([this] { io_.run(); });
}

WebSocketSystem::~WebSocketSystem() {
    server_.reset();
    work_.reset();
    thread_.join();
}

std::unique_ptr<TerminalChannel> WebSocketSystem::open() {
    return std::make_unique<WebSocketChannel>(io_, port_);
}

std::vector<pid_t> WebSocketSystem::serverProcesses() const {
    std::vector<pid_t> found{server_->pid()};
    for (const auto pid : ProcessFigures::descendants(server_->pid())) {
        if (ProcessFigures::name(pid) == "script")
            found.push_back(pid);
    }
    return found;
}

} // namespace quorlin::bench
