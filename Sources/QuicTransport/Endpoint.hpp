#pragma once

#include "QuicTransport/Connection.hpp"
#include "QuicTransport/EndpointAddress.hpp"
#include "QuicTransport/EndpointId.hpp"
#include "QuicTransport/EndpointOptions.hpp"
#include "QuicTransport/Errors.hpp"
#include "QuicTransport/PortMapping.hpp"
#include "QuicTransport/Stream.hpp"

#include "QuicTransport/detail/Completion.hpp"
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quictransport {

namespace detail {
class EndpointCore;
}

// A bound QUIC endpoint: UDP sockets, TLS 1.3 identity from the endpoint key, and its own I/O
// thread, which it stops and joins when destroyed.
//
// Asynchronous operations follow Asio's universal model: pass any completion token
// (boost::asio::use_awaitable, deferred, a callback). The handler runs on its associated
// executor (a coroutine's own), or on Asio's system executor when it has none; never inline and
// never on the endpoint's thread. Every operation honours per-operation cancellation
// (terminal, partial and total alike) and then completes with boost::asio::error::operation_aborted.
// All member functions may be called from any thread.
class Endpoint {
public:
    using ConnectionSignature = void(boost::system::error_code, std::shared_ptr<Connection>);
    using DoneSignature = void(boost::system::error_code);
    using AddressSignature = void(boost::system::error_code, EndpointAddress);

    // Binds the UDP sockets and starts the I/O thread. Throws boost::system::system_error: a key
    // that is not 32 bytes, an empty ALPN, a relay URL that does not parse, an address that
    // cannot be bound.
    static std::unique_ptr<Endpoint> bind(EndpointOptions options);

    // Closes the endpoint (as close()) and joins its thread. Waits at most the linger time for
    // connections whose sent data is not yet acknowledged. Must not run on a completion handler
    // that this endpoint's own thread runs (none does unless the caller put it there).
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const EndpointId& id() const noexcept;

    // This endpoint's address: its id, the URL of the relay it registers with (RelayMode::custom;
    // given even while that relay cannot be reached, since the endpoint keeps trying) and its
    // direct addresses. A wildcard bind lists every interface address that is up, except
    // loopback and link-local ones, IPv4 first; a bind to one address lists that address.
    // Never waits.
    EndpointAddress localAddress() const;

    // Completes with this endpoint's address once its direct addresses, taken as a set, differ
    // from `known`: at once when they already do, else as soon as an interface address comes or
    // goes (a laptop moving between networks). It listens to the system's address notifications
    // and spends nothing while nothing changes. An endpoint bound to one address never sees a
    // change. Errc::endpointClosed once the endpoint closes.
    template <typename Token> auto asyncWaitAddressChange(std::vector<std::string> known, Token&& token) {
        return boost::asio::async_initiate<Token, AddressSignature>(
            [core = core_](auto handler, std::vector<std::string> addresses) {
                startWaitAddressChange(core, std::move(addresses),
                                       detail::Completion<AddressSignature>(std::move(handler)));
            },
            token, std::move(known));
    }

    // The actually bound socket addresses (with the ports the system chose).
    std::vector<boost::asio::ip::udp::endpoint> boundAddresses() const;

    // True while a relay has accepted the endpoint; always without relays.
    // The mapping of the endpoint's UDP port that its router granted (see
    // EndpointOptions::portMapping), if there is one now.
    std::optional<PortMapping> portMapping() const;
    bool isOnline() const noexcept;

    // Completes once the endpoint is online: at once without relays, else once the relay has
    // accepted the endpoint's proof of its id. When an attempt to reach the relay fails first, it
    // completes with Errc::relayUnreachable; the endpoint works on over its direct addresses and
    // keeps trying the relay, with growing waits.
    template <typename Token> auto asyncWaitOnline(Token&& token) {
        return boost::asio::async_initiate<Token, DoneSignature>(
            [core = core_](auto handler) {
                startWaitOnline(core, detail::Completion<DoneSignature>(std::move(handler)));
            },
            token);
    }

    // Dials the endpoint at address, racing its direct addresses and, when address.relayUrl is the
    // relay this endpoint registers with, the path through that relay; completes with the first
    // connection whose peer proves the key address.id and agrees on alpn. A connection that wins
    // through the relay looks for a direct path and moves to it once both ends allow it
    // (Connection::allowDirectPaths, Connection::paths).
    // Errors: Errc::noUsableAddress, relayUnreachable, peerIdMismatch, alpnRefused,
    // handshakeFailed, handshakeTimeout, invalidAlpn, endpointClosed.
    template <typename Token> auto asyncConnect(EndpointAddress address, std::string alpn, Token&& token) {
        return boost::asio::async_initiate<Token, ConnectionSignature>(
            [core = core_](auto handler, EndpointAddress target, std::string protocol) {
                startConnect(core, std::move(target), std::move(protocol),
                             detail::Completion<ConnectionSignature>(std::move(handler)));
            },
            token, std::move(address), std::move(alpn));
    }

    // Completes with the next incoming connection whose handshake is done and whose peer has
    // opened its stream; connections still in their handshake never hold this up. Completes with
    // a null connection once the endpoint is closed and every connection that arrived before
    // has been handed out.
    template <typename Token> auto asyncAccept(Token&& token) {
        return boost::asio::async_initiate<Token, ConnectionSignature>(
            [core = core_](auto handler) {
                startAccept(core, detail::Completion<ConnectionSignature>(std::move(handler)));
            },
            token);
    }

    // Starts closing and returns at once: waiting accepts complete with a null connection,
    // waiting stream operations with Errc::endpointClosed, connections close once their sent
    // data is acknowledged (at most the linger time).
    void close();

    // Waits until the endpoint has finished closing (after close(): every connection has sent its
    // CONNECTION_CLOSE, or given up within the linger time), at most `limit`. True when it has.
    // A program about to exit calls it, so its peers learn at once that it is gone.
    bool waitClosed(std::chrono::milliseconds limit);

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
    static void startWaitOnline(const std::shared_ptr<detail::EndpointCore>& core,
                                detail::Completion<DoneSignature> handler);
    static void startWaitAddressChange(const std::shared_ptr<detail::EndpointCore>& core,
                                       std::vector<std::string> known,
                                       detail::Completion<AddressSignature> handler);
    static void startConnect(const std::shared_ptr<detail::EndpointCore>& core, EndpointAddress address,
                             std::string alpn, detail::Completion<ConnectionSignature> handler);
    static void startAccept(const std::shared_ptr<detail::EndpointCore>& core,
                            detail::Completion<ConnectionSignature> handler);

    std::shared_ptr<detail::EndpointCore> core_;
    std::thread thread_;
};

} // namespace quictransport
