/*
 * Supplies the error category behind every Errc value. make_error_code in the header pairs an Errc
 * with transportCategory(), and this category turns the integer back into a readable text. The
 * category is a function-local static, so each call returns the same object, and Boost compares
 * categories by that object. Codes made at different places therefore stay equal.
 */
#include "QuicTransport/Errors.hpp"

#include <string>

namespace quictransport {
namespace {

// Boost's category base has a non-virtual destructor by design (categories are never deleted
// through it); the one instance lives for the whole program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TransportCategory final : public boost::system::error_category {
public:
    // Shown as the prefix when a code is printed, for example quictransport:3 for invalidAlpn.
    const char* name() const noexcept override { return "quictransport"; }

    std::string message(int value) const override {
        // The integer is cast back to Errc without a range check. A value that matches no
        // enumerator falls out of the switch to the text below.
        switch (static_cast<Errc>(value)) {
        case Errc::invalidSecretKey:
            return "the endpoint key must be 32 bytes";
        case Errc::invalidEndpointId:
            return "an endpoint id is 64 hexadecimal digits";
        case Errc::invalidAlpn:
            return "the application protocol identifier must be 1 to 255 bytes";
        case Errc::invalidRelayUrl:
            return "the relay URL cannot be parsed";
        case Errc::invalidBindAddress:
            return "the bind address is neither IPv4 nor IPv6";
        case Errc::noUsableAddress:
            return "the peer has no direct address this endpoint can reach";
        case Errc::peerIdMismatch:
            return "the peer's key is not the endpoint id that was dialled";
        case Errc::alpnRefused:
            return "the peer refused the application protocol";
        case Errc::handshakeFailed:
            return "the secure handshake failed";
        case Errc::handshakeTimeout:
            return "the handshake timed out";
        case Errc::idleTimeout:
            return "the connection timed out";
        case Errc::connectionClosed:
            return "the connection was closed";
        case Errc::connectionRefused:
            return "the peer refused the connection";
        case Errc::statelessReset:
            return "the peer reset the connection";
        case Errc::streamReset:
            return "the peer reset the stream";
        case Errc::streamStopped:
            return "the peer stopped reading the stream";
        case Errc::streamAlreadyOpen:
            return "the connection's stream was already opened";
        case Errc::wrongRole:
            return "only the dialling side opens the stream, only the accepting side accepts it";
        case Errc::operationInProgress:
            return "another read is still waiting on this stream";
        case Errc::writeAfterFinish:
            return "the stream's sending direction is already finished";
        case Errc::endpointClosed:
            return "the endpoint is closed";
        case Errc::relayUnreachable:
            return "the relay could not be reached";
        case Errc::internalError:
            return "internal transport error";
        }
        // Reached for 0 and any value outside the enumeration, because the switch has no default.
        // For example, message(0) gives this text, since Errc starts at 1.
        return "unknown transport error";
    }
};
#pragma GCC diagnostic pop

} // namespace

const boost::system::error_category& transportCategory() noexcept {
    // Built on the first call, with the thread-safe initialisation of C++ statics, and it lives
    // until the program exits. The references handed out by error codes therefore never dangle
    // while the program runs.
    static const TransportCategory category;
    return category;
}

} // namespace quictransport
