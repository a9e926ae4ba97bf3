/*
 * Turns the asynchronous calls of Stream into work on the connection's QUIC state. Reads go
 * straight to the QuicConnection on the calling thread. Writes and finishes go through
 * detail::launch with the connection's core, which hands each task an operation number, together
 * with a second callback that completes with endpointClosed.
 */
#include "QuicTransport/Stream.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/Operation.hpp"

namespace quictransport {

std::uint64_t Stream::unacknowledgedBytes() const noexcept {
    // Only reads the count the QUIC state keeps; no operation is launched.
    return connection_->quic_->unacknowledgedBytes();
}

void Stream::startRead(const std::shared_ptr<Connection>& connection, std::size_t limit,
                       detail::Completion<ReadSignature> handler) {
    // Reads are served on the caller's thread from what has arrived; a cancellation reaches the
    // waiting read directly, too.
    const std::uint64_t operation = connection->core_->nextOperation();
    // The hook holds only a weak pointer, so a handler's pending cancellation slot cannot keep the
    // QuicConnection alive. If the connection is gone, there is nothing to cancel. Completion
    // requires the hook to be installed before the operation is handed over, hence before read.
    handler.onCancel([weak = std::weak_ptr<detail::QuicConnection>(connection->quic_), operation] {
        if (auto quic = weak.lock()) {
            quic->cancelRead(operation);
        }
    });
    connection->quic_->read(limit, std::move(handler), operation);
}

void Stream::startWrite(const std::shared_ptr<Connection>& connection, std::shared_ptr<const Bytes> bytes,
                        detail::Completion<DoneSignature> handler) {
    detail::launch(
        connection->core_, detail::DoneCompletion(std::move(handler)), connection->quic_,
        [quic = connection->quic_, bytes = std::move(bytes)](detail::DoneCompletion completion,
                                                             std::uint64_t operation) {
            // The shared pointer is passed on, so the bytes stay alive for as long as the QUIC
            // write holds them.
            quic->write(bytes, std::move(completion), operation);
        },
        [](detail::DoneCompletion& completion) {
            completion.complete(make_error_code(Errc::endpointClosed));
        });
}

void Stream::startFinish(const std::shared_ptr<Connection>& connection,
                         detail::Completion<DoneSignature> handler) {
    detail::launch(
        connection->core_, detail::DoneCompletion(std::move(handler)), connection->quic_,
        [quic = connection->quic_](detail::DoneCompletion completion, std::uint64_t operation) {
            quic->finish(std::move(completion), operation);
        },
        [](detail::DoneCompletion& completion) {
            completion.complete(make_error_code(Errc::endpointClosed));
        });
}

} // namespace quictransport
