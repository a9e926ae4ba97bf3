#include "QuicTransport/Stream.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/Operation.hpp"

namespace quictransport {

void Stream::startRead(const std::shared_ptr<Connection>& connection, std::size_t limit,
                       detail::Completion<ReadSignature> handler) {
    detail::launch(
        connection->core_, detail::ReadCompletion(std::move(handler)), connection->quic_,
        [quic = connection->quic_, limit](detail::ReadCompletion completion, std::uint64_t operation) {
            quic->read(limit, std::move(completion), operation);
        },
        [](detail::ReadCompletion& completion) {
            completion.complete(make_error_code(Errc::endpointClosed), {});
        });
}

void Stream::startWrite(const std::shared_ptr<Connection>& connection, Bytes bytes,
                        detail::Completion<DoneSignature> handler) {
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    detail::launch(
        connection->core_, detail::DoneCompletion(std::move(handler)), connection->quic_,
        [quic = connection->quic_, shared](detail::DoneCompletion completion, std::uint64_t operation) {
            quic->write(std::move(*shared), std::move(completion), operation);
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
