#include "QuorlinRelay/RelayServer.hpp"

#include "QuorlinRelay/RelayCloseCode.hpp"
#include "QuorlinRelay/RelayHub.hpp"
#include "QuorlinRelay/RelaySession.hpp"
#include "QuorlinRelay/StunResponder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <string>

namespace quorlin::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// After the process runs out of file descriptors, how long the listener waits before it tries
// again, rather than spinning on a failing accept.
constexpr auto acceptBackoff = 100ms;
// How often the relay hands freed heap memory back to the system, when at least
// trimAfterClosed connections ended since the last time: after a wave of connections glibc keeps
// their memory otherwise.
constexpr auto trimInterval = 1s;
constexpr std::size_t trimAfterClosed = 64;

std::string refusalText(SourceAddresses::Refusal why) {
    switch (why) {
    case SourceAddresses::Refusal::connectionLimit:
        return "connection limit reached";
    case SourceAddresses::Refusal::unwelcomedLimit:
        return "too many connections still in their handshake";
    case SourceAddresses::Refusal::unwelcomedFromAddress:
        return "too many connections from this address still in their handshake";
    case SourceAddresses::Refusal::none:
        break;
    }
    return {};
}

} // namespace

struct RelayServer::Listener {
    Listener(asio::ip::tcp::acceptor acceptor_, std::shared_ptr<RelayHub> hub_)
        : acceptor(std::move(acceptor_)), hub(std::move(hub_)), trimTimer(acceptor.get_executor()) {}

    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<RelayHub> hub;
    asio::steady_timer trimTimer;

    // Admits the connection, or closes it at once (before TLS) when a limit is reached.
    void take(asio::ip::tcp::socket socket) {
        boost::system::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec) {
            socket.close(ec);
            return;
        }
        SourceAddresses::Refusal why{};
        auto* source = hub->addresses().admit(remote.address(), std::chrono::steady_clock::now(), why);
        if (!source) {
            ++hub->statistics().refusedConnections;
            hub->logRefusal("connection from " + remote.address().to_string() +
                            " refused: " + refusalText(why));
            socket.close(ec);
            return;
        }
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        socket.set_option(asio::socket_base::send_buffer_size(RelaySettings::socketSendBuffer), ec);
        startRelaySession(std::move(socket), hub, *source);
    }

    static asio::awaitable<void> run(std::shared_ptr<Listener> self) {
        asio::steady_timer backoff(self->acceptor.get_executor());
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
            self->take(std::move(socket));
        }
    }

    static asio::awaitable<void> trim(std::shared_ptr<Listener> self) {
        while (self->acceptor.is_open()) {
            self->trimTimer.expires_after(trimInterval);
            co_await self->trimTimer.async_wait(nothrow);
            if (self->hub->addresses().takeClosedCount() >= trimAfterClosed)
                malloc_trim(0);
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
    listener_ = std::make_shared<Listener>(std::move(acceptor), hub_);
    if (configured.stun) {
        stun_ = std::make_shared<StunResponder>(io.get_executor(), *configured.stun,
                                                std::shared_ptr<RelayStatistics>(hub_, &hub_->statistics()));
        stunPort_ = stun_->port();
    }
}

RelayServer::~RelayServer() = default;

bool RelayServer::usesTls() const noexcept {
    return hub_->tls() != nullptr;
}

const RelayStatistics& RelayServer::statistics() const noexcept {
    return hub_->statistics();
}

void RelayServer::start() {
    asio::co_spawn(listener_->acceptor.get_executor(), Listener::run(listener_), asio::detached);
    asio::co_spawn(listener_->acceptor.get_executor(), Listener::trim(listener_), asio::detached);
    if (stun_)
        stun_->start();
}

void RelayServer::stop() {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
    listener_->trimTimer.cancel();
    if (stun_)
        stun_->stop();
    hub_->shutdownAll();
}

} // namespace quorlin::relay
