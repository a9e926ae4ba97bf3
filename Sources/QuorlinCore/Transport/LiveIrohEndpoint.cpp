#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include "QuicTransport/Endpoint.hpp"
#include "QuorlinCore/Transport/LiveIrohStream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include <tuple>
#include <utility>
#include <variant>

namespace quorlin {
namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// The relay use a setting asks for. A self-hosted relay whose URL the library cannot parse is
// refused here, with the library's error.
quictransport::RelayMode relayModeFor(const RelayConfiguration& relay) {
    if (std::holds_alternative<RelayConfiguration::Disabled>(relay.value))
        return quictransport::RelayMode::disabled();
    if (const auto* own = std::get_if<RelayConfiguration::SelfHosted>(&relay.value)) {
        quictransport::RelayMap map;
        quictransport::RelayEntry entry;
        entry.url = own->url;
        entry.authToken = own->authToken;
        map.insert(std::move(entry));
        return quictransport::RelayMode::custom(std::move(map));
    }
    return quictransport::RelayMode::defaultRelays();
}

quictransport::EndpointOptions endpointOptionsFor(const Bytes& secretKey, const Bytes& alpn,
                                                  const RelayConfiguration& relay,
                                                  const LiveEndpointOptions& options) {
    quictransport::EndpointOptions endpointOptions;
    endpointOptions.secretKey = secretKey;
    endpointOptions.alpn = std::string(asText(alpn));
    endpointOptions.relay = relayModeFor(relay);
    endpointOptions.bindAddresses = options.bindAddresses;
    return endpointOptions;
}

// A path poller needs no strand of the binding task's: it gets one of its own.
asio::any_io_executor pollerExecutor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
}

IrohNodeAddress nodeAddressOf(const quictransport::EndpointAddress& address) {
    IrohNodeAddress node;
    node.endpointID = address.id.toText();
    node.relayURL = address.relayUrl;
    node.directAddresses = address.directAddresses;
    return node;
}

// Throws, before anything goes on the network, when the endpoint id does not parse.
quictransport::EndpointAddress libraryAddressOf(const IrohNodeAddress& address) {
    const auto id = quictransport::EndpointId::fromText(address.endpointID);
    if (!id)
        throwTransportFailure(quictransport::Errc::invalidEndpointId);
    quictransport::EndpointAddress target;
    target.id = *id;
    target.relayUrl = address.relayURL;
    target.directAddresses = address.directAddresses;
    return target;
}

} // namespace

asio::awaitable<std::shared_ptr<LiveIrohEndpoint>>
LiveIrohEndpoint::bind(Bytes secretKey, Bytes alpn, RelayConfiguration relay, LiveEndpointOptions options) {
    const auto executor = pollerExecutor(co_await asio::this_coro::executor);
    std::unique_ptr<quictransport::Endpoint> endpoint;
    try {
        auto endpointOptions = endpointOptionsFor(secretKey, alpn, relay, options);
        OPENSSL_cleanse(secretKey.data(), secretKey.size());
        endpoint = quictransport::Endpoint::bind(std::move(endpointOptions));
    } catch (...) {
        OPENSSL_cleanse(secretKey.data(), secretKey.size());
        throw;
    }
    co_return std::shared_ptr<LiveIrohEndpoint>(new LiveIrohEndpoint(
        std::move(endpoint), std::move(relay), std::string(asText(alpn)), std::move(options), executor));
}

LiveIrohEndpoint::LiveIrohEndpoint(std::unique_ptr<quictransport::Endpoint> endpoint,
                                   RelayConfiguration relay, std::string alpn, LiveEndpointOptions options,
                                   asio::any_io_executor executor)
    : endpoint_(std::move(endpoint)), relay_(std::move(relay)), alpn_(std::move(alpn)),
      pathPollSleep_(std::move(options.pathPollSleep)), executor_(std::move(executor)) {}

LiveIrohEndpoint::~LiveIrohEndpoint() = default;

asio::awaitable<IrohNodeAddress> LiveIrohEndpoint::localAddress() {
    if (!std::holds_alternative<RelayConfiguration::Disabled>(relay_.value)) {
        // No time limit: how long coming online takes is the library's business. Only a
        // cancellation ends the wait early; any other outcome still has an address to report.
        const auto online = co_await endpoint_->asyncWaitOnline(asTuple);
        if (std::get<0>(online) == asio::error::operation_aborted)
            throwTransportFailure(std::get<0>(online));
    }
    co_return nodeAddressOf(endpoint_->localAddress());
}

asio::awaitable<std::shared_ptr<IrohStream>> LiveIrohEndpoint::connect(IrohNodeAddress address) {
    auto target = libraryAddressOf(address);
    auto dialled = co_await endpoint_->asyncConnect(std::move(target), alpn_, asTuple);
    if (std::get<0>(dialled))
        throwTransportFailure(std::get<0>(dialled));
    auto connection = std::move(std::get<1>(dialled));
    auto opened = co_await connection->asyncOpenStream(asTuple);
    if (std::get<0>(opened))
        throwTransportFailure(std::get<0>(opened));
    co_return std::make_shared<LiveIrohStream>(std::move(connection), std::move(std::get<1>(opened)),
                                               pathPollSleep_, executor_);
}

asio::awaitable<std::shared_ptr<IrohStream>> LiveIrohEndpoint::acceptNext() {
    // The library hands out only connections whose handshake is done and whose peer opened its
    // stream, so one slow or silent peer never holds up the next.
    auto accepted = co_await endpoint_->asyncAccept(asTuple);
    if (std::get<0>(accepted))
        throwTransportFailure(std::get<0>(accepted));
    auto connection = std::move(std::get<1>(accepted));
    if (!connection)
        co_return nullptr; // closed
    auto opened = co_await connection->asyncAcceptStream(asTuple);
    if (std::get<0>(opened))
        throwTransportFailure(std::get<0>(opened));
    co_return std::make_shared<LiveIrohStream>(std::move(connection), std::move(std::get<1>(opened)),
                                               pathPollSleep_, executor_);
}

void LiveIrohEndpoint::close() {
    // Starts the shutdown and returns; the library reports nothing back that could fail here.
    endpoint_->close();
}

} // namespace quorlin
