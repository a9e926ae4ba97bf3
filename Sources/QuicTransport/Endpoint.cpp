/*
 * Endpoint is a thin front over a shared EndpointCore. bind builds the core, and the constructor
 * starts a thread that runs core->run(). The queries forward straight to the core. Each
 * asynchronous operation is handed to detail::launch with two lambdas. One calls the matching core
 * method with the completion and the operation number it is given. The other completes the handler
 * with an endpoint-closed result.
 */
#include "QuicTransport/Endpoint.hpp"

#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/Operation.hpp"

namespace quictransport {
namespace {

using ConnectionCompletion = detail::ConnectionCompletion;

} // namespace

std::unique_ptr<Endpoint> Endpoint::bind(EndpointOptions options) {
    auto core = std::make_shared<detail::EndpointCore>(std::move(options));
    return std::unique_ptr<Endpoint>(new Endpoint(std::move(core)));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core)
    : core_(std::move(core)), thread_([core = core_] { core->run(); }) {}

Endpoint::~Endpoint() {
    // Closing first gives the thread a shutdown to finish, so the join below can return.
    close();
    if (thread_.joinable()) {
        // Released by a handler on its own thread: that thread ends by itself once the shutdown
        // is done, and it holds what it still needs.
        if (thread_.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself (std::thread::join throws in that case), so it is
            // detached and keeps its own reference to the core.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

const EndpointId& Endpoint::id() const noexcept {
    return core_->id();
}

std::vector<boost::asio::ip::udp::endpoint> Endpoint::boundAddresses() const {
    return core_->boundEndpoints();
}

EndpointAddress Endpoint::localAddress() const {
    return core_->currentAddress();
}

bool Endpoint::waitClosed(std::chrono::milliseconds limit) {
    return core_->waitFinished(limit);
}

void Endpoint::close() {
    core_->requestClose();
}

std::optional<PortMapping> Endpoint::portMapping() const {
    return core_->portMapping();
}

bool Endpoint::isOnline() const noexcept {
    return core_->online();
}

void Endpoint::startWaitOnline(const std::shared_ptr<detail::EndpointCore>& core,
                               detail::Completion<DoneSignature> handler) {
    detail::launch(
        core, detail::DoneCompletion(std::move(handler)), core,
        [core](detail::DoneCompletion completion, std::uint64_t operation) {
            core->waitOnline(std::move(completion), operation);
        },
        [](detail::DoneCompletion& completion) {
            completion.complete(make_error_code(Errc::endpointClosed));
        });
}

void Endpoint::startWaitAddressChange(const std::shared_ptr<detail::EndpointCore>& core,
                                      std::vector<std::string> known,
                                      detail::Completion<AddressSignature> handler) {
    detail::launch(
        core, detail::AddressCompletion(std::move(handler)), core,
        [core, known = std::move(known)](detail::AddressCompletion completion,
                                         std::uint64_t operation) mutable {
            core->waitAddressChange(std::move(known), std::move(completion), operation);
        },
        [](detail::AddressCompletion& completion) {
            // On a closed endpoint the error comes with an empty address.
            completion.complete(make_error_code(Errc::endpointClosed), EndpointAddress{});
        });
}

void Endpoint::startConnect(const std::shared_ptr<detail::EndpointCore>& core, EndpointAddress address,
                            std::string alpn, detail::Completion<ConnectionSignature> handler) {
    detail::launch(
        core, ConnectionCompletion(std::move(handler)), core,
        [core, address = std::move(address), alpn = std::move(alpn)](ConnectionCompletion completion,
                                                                     std::uint64_t operation) {
            core->connect(address, alpn, std::move(completion), operation);
        },
        [](ConnectionCompletion& completion) {
            completion.complete(make_error_code(Errc::endpointClosed), nullptr);
        });
}

void Endpoint::startAccept(const std::shared_ptr<detail::EndpointCore>& core,
                           detail::Completion<ConnectionSignature> handler) {
    detail::launch(
        core, ConnectionCompletion(std::move(handler)), core,
        [core](ConnectionCompletion completion, std::uint64_t operation) {
            core->accept(std::move(completion), operation);
        },
        [](ConnectionCompletion& completion) { completion.complete({}, nullptr); });
}

} // namespace quictransport
