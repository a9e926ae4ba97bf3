#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace quictransport {

// Failures this library reports. Operations that complete asynchronously pass them as
// boost::system::error_code; synchronous calls that fail throw boost::system::system_error.
// Cancelled operations report boost::asio::error::operation_aborted instead.
enum class Errc {
    invalidSecretKey = 1, // the endpoint key is not 32 bytes
    invalidEndpointId,    // the text is not 64 hexadecimal digits
    invalidAlpn,          // empty or longer than 255 bytes
    invalidRelayUrl,      // a relay URL that does not parse
    invalidBindAddress,   // a bind address of an unsupported family
    noUsableAddress,      // nothing to dial: no direct address of a family this endpoint has bound
    peerIdMismatch,       // the dialled peer proved another key than the endpoint id asked for
    alpnRefused,          // the peer does not speak the requested application protocol
    handshakeFailed,      // any other TLS or QUIC failure before the connection was established
    handshakeTimeout,     // the handshake did not complete in time
    idleTimeout,          // the peer went silent for longer than the idle timeout
    connectionClosed,     // the connection was closed (by either side)
    connectionRefused,    // the accepting side dropped the connection (no stream in time, too busy)
    statelessReset,       // the peer no longer knows this connection (it restarted)
    streamReset,          // the peer abandoned its sending direction
    streamStopped,        // the peer no longer reads this stream
    streamAlreadyOpen,    // the connection's one stream was already opened or taken
    wrongRole,            // opening a stream on an accepted connection, or accepting one on a dialled one
    operationInProgress,  // a second read while one is still waiting
    writeAfterFinish,     // writing after the sending direction was finished
    endpointClosed,       // the endpoint was closed
    relayUnreachable,     // the relay could not be reached, or it turned the endpoint away
    internalError,        // the QUIC or TLS library failed in a way that is not the peer's doing
};

const boost::system::error_category& transportCategory() noexcept;

inline boost::system::error_code make_error_code(Errc code) noexcept {
    return {static_cast<int>(code), transportCategory()};
}

} // namespace quictransport

template <> struct boost::system::is_error_code_enum<quictransport::Errc> : std::true_type {};
