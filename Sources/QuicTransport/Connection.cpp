/*
 * Forwards each Connection call to the shared QuicConnection. Calls that change its state
 * (release, allowing direct paths, closing) are queued with EndpointCore::submit, while the id,
 * ALPN and path queries read it directly. Opening or accepting the stream goes through
 * detail::launch. Its work lambda returns the open or accept result, and its other lambda answers
 * with Errc::endpointClosed instead.
 */
#include "QuicTransport/Connection.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/Stream.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/Operation.hpp"

namespace quictransport {

Connection::Connection(std::shared_ptr<detail::EndpointCore> core,
                       std::shared_ptr<detail::QuicConnection> quic)
    : core_(std::move(core)), quic_(std::move(quic)) {}

Connection::~Connection() {
    // The lambda holds its own copy of quic_, so the QuicConnection stays alive after this object
    // is gone, until the queued release has run.
    core_->submit([quic = quic_] { quic->release(); });
}

const EndpointId& Connection::remoteId() const noexcept {
    return quic_->peerId();
}

const std::string& Connection::alpn() const noexcept {
    return quic_->alpn();
}

std::vector<PathInfo> Connection::paths() const {
    return quic_->paths();
}

void Connection::onPathsChanged(std::function<void()> observer) {
    quic_->onPathsChanged(std::move(observer));
}

boost::asio::any_io_executor Connection::executor() const {
    return core_->executor();
}

void Connection::allowDirectPaths() {
    core_->submit([quic = quic_] { quic->allowDirectPaths(); });
}

void Connection::close() {
    core_->submit([quic = quic_] { quic->closeNow(0, make_error_code(Errc::connectionClosed)); });
}

void Connection::startStream(const std::shared_ptr<Connection>& self, bool accepting,
                             detail::Completion<StreamSignature> handler) {
    using StreamCompletion = detail::Completion<StreamSignature>;
    detail::launch(
        self->core_, StreamCompletion(std::move(handler)), std::shared_ptr<detail::QuicConnection>(),
        [self, accepting](StreamCompletion completion, std::uint64_t) {
            const auto error = accepting ? self->quic_->acceptStream() : self->quic_->openStream();
            // A Stream is made only when the open or accept gave no error; otherwise the handler
            // gets the error and a null stream.
            completion.complete(error, error ? nullptr : std::shared_ptr<Stream>(new Stream(self)));
        },
        [](StreamCompletion& completion) {
            // The handler is answered with a null stream rather than left waiting.
            completion.complete(make_error_code(Errc::endpointClosed), nullptr);
        });
}

} // namespace quictransport
