#include "QuorlinRelay/RelayServer.hpp"

#include "QuorlinRelay/RelayHub.hpp"
#include "QuorlinRelay/RelaySession.hpp"
#include "QuorlinRelay/StunResponder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlin::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// After the process runs out of file descriptors, how long the listener waits before it tries
// again, rather than spinning on a failing accept.
constexpr auto acceptBackoff = 100ms;
// At most one "connection limit reached" line per this time, so a flood does not flood the log.
constexpr auto limitLogInterval = 10s;

} // namespace

struct RelayServer::Listener {
    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<RelayHub> hub;
    std::chrono::steady_clock::time_point lastLimitLog{};

    static asio::awaitable<void> run(std::shared_ptr<Listener> self) {
        asio::steady_timer backoff(self->acceptor.get_executor());
        auto& statistics = self->hub->statistics();
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(nothrow);
            if (!self->acceptor.is_open())
                co_return;
            if (ec) {
                if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                    backoff.expires_after(acceptBackoff);
                    co_await backoff.async_wait(nothrow);
                }
                continue;
            }
            if (statistics.connections.load() >= self->hub->settings().maxConnections) {
                ++statistics.refusedConnections;
                const auto now = std::chrono::steady_clock::now();
                if (now - self->lastLimitLog >= limitLogInterval) {
                    self->lastLimitLog = now;
                    self->hub->log("connection limit reached: refusing new connections");
                }
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            startRelaySession(std::move(socket), self->hub);
        }
    }
};

RelayServer::RelayServer(asio::io_context& io, RelaySettings settings)
    : hub_(std::make_shared<RelayHub>(std::move(settings))) {
    const auto& configured = hub_->settings();
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(configured.listen.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(configured.listen);
    acceptor.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor.local_endpoint().port();
    listener_ = std::make_shared<Listener>(Listener{std::move(acceptor), hub_});
    if (configured.stun) {
        stun_ = std::make_shared<StunResponder>(io.get_executor(), *configured.stun,
            std::shared_ptr<RelayStatistics>(hub_, &hub_->statistics()));
        stunPort_ = stun_->port();
    }
}

RelayServer::~RelayServer() = default;

bool RelayServer::usesTls() const noexcept { return hub_->tls() != nullptr; }

const RelayStatistics& RelayServer::statistics() const noexcept { return hub_->statistics(); }

void RelayServer::start() {
    asio::co_spawn(listener_->acceptor.get_executor(), Listener::run(listener_), asio::detached);
    if (stun_)
        stun_->start();
}

void RelayServer::stop() {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
    if (stun_)
        stun_->stop();
    hub_->shutdownAll();
}

} // namespace quorlin::relay
