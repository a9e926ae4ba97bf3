/*
 * Runs a receive loop on one UDP socket. Each datagram that decodes as a STUN Binding request is
 * answered at once with a Binding response carrying the sender's address, and is counted in the
 * shared statistics. start() posts the first receive, and each completion handler posts the next,
 * so one receive is outstanding at a time and every round reuses buffer_ and sender_. stop()
 * closes the socket, which ends the loop. Datagrams that do not decode get no reply.
 */
#include "QuorlinRelay/StunResponder.hpp"

#include "QuorlinRelay/Protocol/StunMessage.hpp"
#include "QuorlinRelay/RelayStatistics.hpp"

#include <boost/asio/buffer.hpp>

namespace quorlin::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An IPv4-mapped IPv6 sender is encoded as IPv6, because is_v4() is false for such an address.
StunAddress stunAddress(const asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4())
        return StunAddress::ipv4(address.to_v4().to_bytes(), endpoint.port());
    return StunAddress::ipv6(address.to_v6().to_bytes(), endpoint.port());
}

} // namespace

StunResponder::StunResponder(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& at,
                             std::shared_ptr<RelayStatistics> statistics)
    : socket_(executor, at), statistics_(std::move(statistics)) {
    // Makes the synchronous send_to fail with would_block instead of waiting when the socket's
    // send buffer is full.
    socket_.non_blocking(true);
}

std::uint16_t StunResponder::port() const {
    return socket_.local_endpoint().port();
}

void StunResponder::start() {
    receiveNext();
}

void StunResponder::stop() {
    error_code ec;
    // The error_code overload keeps stop() from throwing, also on a socket that is already closed.
    // Closing cancels the pending receive, whose handler then returns without posting another.
    socket_.close(ec);
}

void StunResponder::receiveNext() {
    // The handler holds a shared_ptr to the responder, which keeps it alive while a receive is
    // pending. shared_from_this() needs the responder to be owned by a shared_ptr when start() is
    // called.
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_, [self = shared_from_this()](error_code ec, std::size_t size) {
            // The is_open check also ends the loop when a receive had already completed
            // successfully before stop() closed the socket.
            if (ec == asio::error::operation_aborted || !self->socket_.is_open())
                return;
            if (!ec) {
                const auto transaction =
                    StunMessage::decodeBindingRequest(std::span(self->buffer_.data(), size));
                const auto address = stunAddress(self->sender_);
                // An answer larger than its request would let a spoofed source amplify traffic.
                if (transaction && size < StunMessage::responseSize(address)) {
                    ++self->statistics_->stunRefusedSmall;
                } else if (transaction) {
                    const auto response = StunMessage::encodeBindingResponse(*transaction, address);
                    error_code sendError;
                    // Answers go back to the sender_ filled in by this receive. A failed send is
                    // not counted, so stunAnswers counts only answers the socket accepted.
                    self->socket_.send_to(asio::buffer(response), self->sender_, 0, sendError);
                    if (!sendError)
                        ++self->statistics_->stunAnswers;
                }
            }
            // Other receive errors also reach this point, so they do not end the loop.
            self->receiveNext();
        });
}

} // namespace quorlin::relay
