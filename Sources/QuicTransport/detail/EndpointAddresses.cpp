// The endpoint's own address, and telling those who wait when it changes.
#include "QuicTransport/detail/EndpointCore.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/Interfaces.hpp"
#include "QuicTransport/detail/SocketAddress.hpp"

#include <algorithm>

namespace quictransport::detail {
namespace {

bool sameSet(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

} // namespace

std::vector<std::string> EndpointCore::readDirectAddresses() const {
    // Best first: whoever has room for only a few (a pairing code) takes them from the front.
    std::vector<std::string> addresses;
    // A mapped public address first: the one a peer outside the local network can reach.
    if (const auto mapping = portMapping()) {
        addresses.push_back(formatSocketAddress(mapping->publicAddress));
    }
    auto bound = boundEndpoints();
    // IPv4 first: it is what most peers can reach.
    std::stable_partition(bound.begin(), bound.end(),
                          [](const UdpEndpoint& e) { return e.address().is_v4(); });
    for (const auto& endpoint : bound) {
        if (!endpoint.address().is_unspecified()) {
            addresses.push_back(formatSocketAddress(endpoint));
            continue;
        }
        for (const auto& interface : interfaceAddresses(endpoint.address().is_v6())) {
            addresses.push_back(formatSocketAddress(UdpEndpoint(interface, endpoint.port())));
        }
    }
    return addresses;
}

bool EndpointCore::refreshDirectAddresses() {
    auto addresses = readDirectAddresses();
    std::lock_guard lock(addressMutex_);
    if (addresses == directAddresses_) {
        return false;
    }
    directAddresses_ = std::move(addresses);
    return true;
}

EndpointAddress EndpointCore::currentAddress() const {
    std::lock_guard lock(addressMutex_);
    return EndpointAddress{id_, relayUrl(), directAddresses_};
}

void EndpointCore::startAddressWatch() {
    // Only an endpoint on every interface has addresses that change.
    const bool wildcard = std::any_of(sockets_.begin(), sockets_.end(), [](const auto& socket) {
        return socket->localEndpoint().address().is_unspecified();
    });
    if (wildcard && addressWatch_.start()) {
        // What changed between the bind and now.
        refreshDirectAddresses();
    }
}

void EndpointCore::waitAddressChange(std::vector<std::string> known, AddressCompletion completion,
                                     std::uint64_t operation) {
    if (closing_) {
        completion.complete(make_error_code(Errc::endpointClosed), EndpointAddress{});
        return;
    }
    if (!addressWatch_.running()) {
        refreshDirectAddresses(); // no notifications here: at least the present is true
    }
    auto address = currentAddress();
    if (!sameSet(address.directAddresses, known)) {
        completion.complete({}, std::move(address));
        return;
    }
    // A socket bound to one address keeps it: such a wait ends only with the endpoint.
    addressWaiters_.push_back({std::move(known), std::move(completion), operation});
}

std::optional<PortMapping> EndpointCore::portMapping() const {
    return portMapper_ ? portMapper_->current() : std::nullopt;
}

void EndpointCore::createPortMapper() {
    // Only with the default relays (there are none): the mapping is how peers outside the local
    // network reach the endpoint. Only its IPv4 socket's port is mapped.
    if (!options_.portMapping || options_.relay.kind() != RelayMode::Kind::defaultRelays) {
        return;
    }
    const auto bound = boundEndpoints();
    const auto v4 = std::find_if(bound.begin(), bound.end(), [](const UdpEndpoint& endpoint) {
        return endpoint.address().is_v4() && !endpoint.address().is_loopback();
    });
    if (v4 == bound.end()) {
        return;
    }
    PortMapper::Settings settings;
    settings.port = v4->port();
    settings.lifetime = options_.portMappingLifetime;
    settings.requestsPerMinute = options_.portMappingRequestsPerMinute;
    portMapper_ = std::make_unique<PortMapper>(io_, settings, [this] { announceAddresses(); });
}

void EndpointCore::addressesMayHaveChanged() {
    if (portMapper_) {
        portMapper_->networkChanged();
    }
    announceAddresses();
}

void EndpointCore::announceAddresses() {
    if (!refreshDirectAddresses() || addressWaiters_.empty()) {
        return;
    }
    const auto address = currentAddress();
    for (auto it = addressWaiters_.begin(); it != addressWaiters_.end();) {
        if (sameSet(address.directAddresses, it->known)) {
            ++it;
            continue;
        }
        it->completion.complete({}, address);
        it = addressWaiters_.erase(it);
    }
}

void EndpointCore::endAddressWaits() {
    addressWatch_.stop();
    if (portMapper_) {
        portMapper_->stop();
    }
    for (auto& waiter : addressWaiters_) {
        waiter.completion.complete(make_error_code(Errc::endpointClosed), EndpointAddress{});
    }
    addressWaiters_.clear();
}

} // namespace quictransport::detail
