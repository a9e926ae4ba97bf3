#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include "QuicTransport/Endpoint.hpp"
#include "QuorlinCore/Async/AsTuple.hpp"
#include "QuorlinCore/Transport/LiveIrohStream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <vector>

#include <tuple>
#include <utility>
#include <variant>

namespace quorlin {
namespace {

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
    endpointOptions.portMapping = options.portMapping;
    return endpointOptions;
}

// A path poller needs no strand of the binding task's: it gets one of its own.
asio::any_io_executor pollerExecutor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
}

// Every live endpoint of the process, for the close at exit.
struct LiveEndpoints {
    std::mutex mutex;
    std::vector<quictransport::Endpoint*> endpoints;
};

LiveEndpoints& liveEndpoints() {
    static LiveEndpoints* all = new LiveEndpoints; // outlives every endpoint, even at exit
    return *all;
}

IrohNodeAddress nodeAddressOf(const quictransport::EndpointAddress& address,
                              const std::optional<quictransport::PortMapping>& mapping) {
    IrohNodeAddress node;
    node.endpointID = address.id.toText();
    node.relayURL = address.relayUrl;
    node.directAddresses = address.directAddresses;
    // The protocol alone: the connection details show no address (the public one is among the
    // direct addresses, which the pairing code carries).
    if (mapping)
        node.portMapping = std::string(quictransport::protocolName(mapping->protocol));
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

// The socket addresses to try, in order: those on the usual port first (both families, then
// IPv4 alone for a machine without IPv6), and last what was asked for as it is.
std::vector<std::vector<asio::ip::udp::endpoint>> bindChoices(const LiveEndpointOptions& options,
                                                              std::uint16_t usualPort) {
    std::vector<std::vector<asio::ip::udp::endpoint>> choices;
    if (options.keepPortAcrossRestarts) {
        if (options.bindAddresses.empty()) {
            choices.push_back(
                {{asio::ip::address_v4::any(), usualPort}, {asio::ip::address_v6::any(), usualPort}});
            choices.push_back({{asio::ip::address_v4::any(), usualPort}});
        } else {
            auto onUsualPort = options.bindAddresses;
            bool changed = false;
            for (auto& address : onUsualPort) {
                if (address.port() == 0) {
                    address.port(usualPort);
                    changed = true;
                }
            }
            if (changed)
                choices.push_back(std::move(onUsualPort));
        }
    }
    choices.push_back(options.bindAddresses);
    return choices;
}

} // namespace

std::uint16_t LiveIrohEndpoint::usualPort(ByteView secretKey) {
    // A hash of the key under a label of its own, so the port tells nothing about the key.
    static constexpr std::string_view label = "quorlin endpoint port";
    Bytes input(label.begin(), label.end());
    input.insert(input.end(), secretKey.begin(), secretKey.end());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const bool hashed =
        EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(input.data(), input.size());
    constexpr unsigned first = 61000; // Linux's default ephemeral range ends at 60999
    constexpr unsigned count = 65536 - first;
    const unsigned value = hashed ? (unsigned{digest[0]} << 8 | digest[1]) : 0;
    return static_cast<std::uint16_t>(first + value % count);
}

asio::awaitable<std::shared_ptr<LiveIrohEndpoint>>
LiveIrohEndpoint::bind(Bytes secretKey, Bytes alpn, RelayConfiguration relay, LiveEndpointOptions options) {
    const auto executor = pollerExecutor(co_await asio::this_coro::executor);
    std::unique_ptr<quictransport::Endpoint> endpoint;
    bool tookAnotherPort = false;
    try {
        const auto choices = bindChoices(options, usualPort(secretKey));
        for (std::size_t i = 0; i < choices.size() && !endpoint; ++i) {
            auto endpointOptions = endpointOptionsFor(secretKey, alpn, relay, options);
            endpointOptions.bindAddresses = choices[i];
            const bool last = i + 1 == choices.size();
            try {
                endpoint = quictransport::Endpoint::bind(std::move(endpointOptions));
            } catch (const boost::system::system_error&) {
                if (last)
                    throw; // nothing left to try: the reason is the caller's
            }
            tookAnotherPort = endpoint && last && choices.size() > 1;
        }
        OPENSSL_cleanse(secretKey.data(), secretKey.size());
    } catch (...) {
        OPENSSL_cleanse(secretKey.data(), secretKey.size());
        throw;
    }
    co_return std::shared_ptr<LiveIrohEndpoint>(
        new LiveIrohEndpoint(std::move(endpoint), std::move(relay), std::string(asText(alpn)),
                             std::move(options), executor, tookAnotherPort));
}

LiveIrohEndpoint::LiveIrohEndpoint(std::unique_ptr<quictransport::Endpoint> endpoint,
                                   RelayConfiguration relay, std::string alpn, LiveEndpointOptions options,
                                   asio::any_io_executor executor, bool tookAnotherPort)
    : endpoint_(std::move(endpoint)), relay_(std::move(relay)), alpn_(std::move(alpn)),
      pathPollSleep_(std::move(options.pathPollSleep)), executor_(std::move(executor)),
      tookAnotherPort_(tookAnotherPort) {
    auto& all = liveEndpoints();
    std::lock_guard lock(all.mutex);
    all.endpoints.push_back(endpoint_.get());
}

LiveIrohEndpoint::~LiveIrohEndpoint() {
    auto& all = liveEndpoints();
    std::lock_guard lock(all.mutex);
    std::erase(all.endpoints, endpoint_.get());
}

bool LiveIrohEndpoint::closeAllAndWait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto& all = liveEndpoints();
    // Held throughout, so no endpoint is destroyed while it is waited for (its destructor waits
    // for the lock; it would join the same thread anyway).
    std::lock_guard lock(all.mutex);
    for (auto* endpoint : all.endpoints)
        endpoint->close();
    bool finished = true;
    for (auto* endpoint : all.endpoints) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        finished = endpoint->waitClosed(std::max(left, std::chrono::milliseconds{0})) && finished;
    }
    return finished;
}

asio::awaitable<IrohNodeAddress> LiveIrohEndpoint::localAddress() {
    if (!std::holds_alternative<RelayConfiguration::Disabled>(relay_.value)) {
        // No time limit: how long coming online takes is the library's business. Only a
        // cancellation ends the wait early; any other outcome still has an address to report.
        const auto online = co_await endpoint_->asyncWaitOnline(asTuple);
        if (std::get<0>(online) == asio::error::operation_aborted)
            throwTransportFailure(std::get<0>(online));
    }
    co_return nodeAddressOf(endpoint_->localAddress(), endpoint_->portMapping());
}

asio::awaitable<IrohNodeAddress> LiveIrohEndpoint::nextLocalAddress(IrohNodeAddress current) {
    auto changed = co_await endpoint_->asyncWaitAddressChange(current.directAddresses, asTuple);
    if (std::get<0>(changed))
        throwTransportFailure(std::get<0>(changed));
    co_return nodeAddressOf(std::get<1>(changed), endpoint_->portMapping());
}

bool LiveIrohEndpoint::canBeReachedAt(const IrohNodeAddress& address) const {
    // A relay carries connections whatever the machine's addresses; without one a device needs
    // a direct address.
    return !address.directAddresses.empty() || address.relayURL.has_value();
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
