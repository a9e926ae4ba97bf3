/*
 * Opens the relay's TCP listener and optional STUN responder, and turns a failure into
 * RelayStartError with advice. start spawns the accept loop and the heap-trim loop on the
 * acceptor's executor. The accept loop passes each socket through the hub's address limits before
 * startRelaySession. stop closes the acceptor, which ends both loops, then stops STUN and closes
 * every connection. Listener holds the hub by shared_ptr alongside the sessions.
 */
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

// Refusal::none gives an empty string.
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

// Brackets keep an IPv6 port apart from the address, as in "[::1]:443".
std::string endpointText(const asio::ip::address& address, std::uint16_t port) {
    const auto host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Why a socket could not take `port`, in words, with the way out through `option`; `lowPort` is
// what to do about a port below 1024.
std::string reason(const boost::system::error_code& ec, std::uint16_t port, const std::string& lowPort,
                   const std::string& option) {
    namespace errc = boost::system::errc;
    constexpr std::uint16_t firstUnprivilegedPort = 1024;
    // The low-port advice is given only for a denial on a port below 1024.
    if ((ec == errc::permission_denied || ec == errc::operation_not_permitted) &&
        port < firstUnprivilegedPort)
        return "permission denied: port " + std::to_string(port) +
               " is below 1024, and only a privileged program may use such a port. " + lowPort;
    if (ec == errc::address_in_use)
        return "another program already uses that port. Stop it, or choose another port with " + option;
    if (ec == errc::address_not_available)
        return "this computer has no such address. Give one of its own addresses with " + option +
               ", or 0.0.0.0 for all of its IPv4 addresses ([::] for IPv6)";
    // The system's own words for the rest, without the source location of the library's call that
    // boost::system::system_error::what() adds.
    return ec.message();
}

std::string cannotListen(const asio::ip::tcp::endpoint& at, const boost::system::error_code& ec) {
    // The example suggests the same address with port 8443.
    return "cannot listen on " + endpointText(at.address(), at.port()) + " (TCP): " +
           reason(
               ec, at.port(),
               "Listen on a port of 1024 or above with --listen (for example --listen " +
                   endpointText(at.address(), 8443) +
                   "), or run the packaged service (systemctl start quorlin-relay), which may use port 443",
               "--listen");
}

std::string cannotAnswerStun(const asio::ip::udp::endpoint& at, const boost::system::error_code& ec) {
    return "cannot answer STUN on " + endpointText(at.address(), at.port()) +
           " (UDP): " + reason(ec, at.port(), "Choose a port of 1024 or above with --stun", "--stun") +
           "; --stun off turns STUN off";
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
        // Fails when the peer is already gone; the socket is closed without counting a refusal.
        const auto remote = socket.remote_endpoint(ec);
        if (ec) {
            socket.close(ec);
            return;
        }
        SourceAddresses::Refusal why{};
        // Gives the source's entry, or null with `why` set to the limit that was reached.
        auto* source = hub->addresses().admit(remote.address(), std::chrono::steady_clock::now(), why);
        if (!source) {
            ++hub->statistics().refusedConnections;
            hub->logRefusal("connection from " + remote.address().to_string() +
                            " refused: " + refusalText(why));
            socket.close(ec);
            return;
        }
        // Failures to set these options are ignored, and the connection goes ahead.
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        socket.set_option(asio::socket_base::send_buffer_size(RelaySettings::socketSendBuffer), ec);
        startRelaySession(std::move(socket), hub, *source);
    }

    static asio::awaitable<void> run(std::shared_ptr<Listener> self) {
        asio::steady_timer backoff(self->acceptor.get_executor());
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(nothrow);
            // After stop closes the acceptor, the pending accept completes and the loop ends. This
            // check comes before `ec`, so that ending is not handled as an error.
            if (!self->acceptor.is_open())
                co_return;
            if (ec) {
                // Only descriptor or buffer exhaustion waits; any other error tries again at once.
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
        // Ends once the acceptor is closed; stop also cancels the timer, so the wait returns right
        // away.
        while (self->acceptor.is_open()) {
            self->trimTimer.expires_after(trimInterval);
            co_await self->trimTimer.async_wait(nothrow);
            // malloc_trim(0) hands back free heap memory and keeps no extra padding.
            if (self->hub->addresses().takeClosedCount() >= trimAfterClosed)
                malloc_trim(0);
        }
    }
};

RelayServer::RelayServer(asio::io_context& io, RelaySettings settings)
    : hub_(std::make_shared<RelayHub>(std::move(settings))) {
    // Refers to the hub's copy, because the settings were moved into it.
    const auto& configured = hub_->settings();
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    // Each step runs only if the previous one succeeded, so `ec` holds the first failure.
    acceptor.open(configured.listen.protocol(), ec);
    if (!ec)
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(configured.listen, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw RelayStartError(cannotListen(configured.listen, ec));
    // Read back from the socket, so --listen with port 0 reports the port the system chose.
    port_ = acceptor.local_endpoint().port();
    listener_ = std::make_shared<Listener>(std::move(acceptor), hub_);
    if (configured.stun) {
        try {
            stun_ =
                std::make_shared<StunResponder>(io.get_executor(), *configured.stun,
                                                std::shared_ptr<RelayStatistics>(hub_, &hub_->statistics()));
        } catch (const boost::system::system_error& failure) {
            throw RelayStartError(cannotAnswerStun(*configured.stun, failure.code()));
        }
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
    // Each coroutine holds listener_ by shared_ptr, so the listener lives until both have ended.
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
    // Runs after the listener is closed, so no new connection can join while the others close.
    hub_->shutdownAll();
}

} // namespace quorlin::relay
