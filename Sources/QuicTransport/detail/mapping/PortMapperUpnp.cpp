// Port mapping by UPnP IGD. Its exchanges take up to seconds each, so they run on a thread of the
// mapper's own, one job at a time; their results come back to the I/O thread. The thread shares
// only the Upnp state with the mapper, so that a quitting endpoint need not wait for it.
#include "QuicTransport/detail/mapping/PortMapper.hpp"
#include "QuicTransport/detail/mapping/UpnpClient.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace quictransport {

std::string_view protocolName(PortMapping::Protocol protocol) noexcept {
    switch (protocol) {
    case PortMapping::Protocol::pcp:
        return "PCP";
    case PortMapping::Protocol::natPmp:
        return "NAT-PMP";
    case PortMapping::Protocol::upnp:
        return "UPnP";
    }
    return "PCP";
}

} // namespace quictransport

namespace quictransport::detail {
namespace {

using namespace std::chrono_literals;

constexpr const char* description = "Quorlane";
// "OnlyPermanentLeasesSupported": the gateway wants lease 0, and the mapping is renewed anyway.
constexpr int onlyPermanentLeases = 725;
// The longest a quitting endpoint waits for its UPnP mapping to be removed.
constexpr auto removalTime = 1s;

static_assert(upnpRoundConnections == upnp::maxLocations + upnpMappingConnections,
              "the round's bound counts a connection for each location a round may fetch");

} // namespace

struct PortMapper::Upnp {
    std::mutex mutex;
    std::condition_variable idle;
    bool busy = false;
    // Where results go; null once the mapper has finished.
    boost::asio::io_context* io = nullptr;
    PortMapper* mapper = nullptr;
    // Set when the endpoint closes: the work under way ends at its next wait.
    std::atomic<bool> cancelled{false};

    // Touched only by the one job that runs (busy), or by finish once none runs.
    std::optional<upnp::Gateway> gateway;
    std::optional<UpnpNetwork> network; // what `gateway` and the mapping are for
    bool mapped = false;
    std::size_t service = 0; // the one of the gateway's services that holds the mapping

    void forget() {
        gateway.reset();
        network.reset();
        mapped = false;
        service = 0;
    }
};

PortMapper::PortMapper(boost::asio::io_context& io, Settings settings, std::function<void()> changed)
    : io_(io), settings_(settings), changed_(std::move(changed)), socket_(io), timer_(io),
      budget_(settings.requestsPerMinute, passRequests()), expiry_(io), upnp_(std::make_shared<Upnp>()) {
    upnp_->io = &io_;
    upnp_->mapper = this;
}

PortMapper::~PortMapper() {
    finish();
}

std::size_t PortMapper::upnpRequests(bool gatewayKnown, bool removesHeld) {
    // Every connection the round may open, and for a round that must find the gateway first the
    // search as well.
    const std::size_t mapping = upnpMappingConnections;
    return (gatewayKnown ? mapping : 1 + upnpRoundConnections) + (removesHeld ? 1 : 0);
}

PortMapper::UpnpResult PortMapper::runUpnp(Upnp& upnp, const UpnpJob& job) {
    const upnp::Deadline round{upnp::Clock::now() + job.roundTime, &upnp.cancelled};
    UpnpResult result;
    if (upnp.network && *upnp.network != job.network) {
        // Made for another gateway or another own address: removed while that can still be
        // reached, then forgotten, so that nothing of the old network is used again.
        removeUpnp(upnp, job.port, round.forFetch().at);
        upnp.forget();
    }
    const auto held = [&upnp] { return upnp.mapped ? upnp.network : std::nullopt; };
    if (!job.map) {
        result.held = held();
        return result;
    }
    const auto local = job.network.local;
    if (!upnp.gateway) {
        for (const auto& location : upnp::discover(job.network.gateway, job.discoveryTime, round)) {
            const auto response =
                upnp::exchange(location,
                               "GET " + location.path + " HTTP/1.1\r\nHost: " + location.host.to_string() +
                                   ":" + std::to_string(location.port) + "\r\nConnection: close\r\n\r\n",
                               local, round.forFetch());
            if (response && response->status == 200) {
                if (auto gateway = upnp::parseDescription(location, *response)) {
                    upnp.gateway = std::move(gateway);
                    upnp.network = job.network;
                    break;
                }
            }
            if (round.passed()) {
                break;
            }
        }
        if (!upnp.gateway) {
            return result;
        }
    }
    // What the mapping may still open, as the budget charged it. Each service is asked only with
    // room for GetExternalIPAddress, an AddPortMapping and the removal that one may owe; a second
    // AddPortMapping only with room for it and that removal.
    std::size_t left = upnpMappingConnections;
    // GetExternalIPAddress, AddPortMapping and DeletePortMapping.
    constexpr std::size_t serviceRoom = 3;
    const auto remove = [&] {
        if (removeUpnp(upnp, job.port, round.forFetch().at)) {
            --left;
        }
    };
    // The service that holds our mapping first, so that a renewal stays where it was; then the
    // others in the order the description lists them.
    const auto& services = upnp.gateway->services;
    std::vector<std::size_t> order;
    if (upnp.mapped && upnp.service < services.size()) {
        order.push_back(upnp.service);
    }
    for (std::size_t index = 0; index < services.size(); ++index) {
        if (std::find(order.begin(), order.end(), index) == order.end()) {
            order.push_back(index);
        }
    }
    const auto portText = std::to_string(job.port);
    // Whether a service named an outside address that is no public one: the gateway is worth
    // keeping, it only sits behind another NAT.
    bool behindAnotherNat = false;
    for (const auto index : order) {
        if (left < serviceRoom || round.passed()) {
            break;
        }
        const auto& service = services[index];
        --left;
        const auto external = upnp::soap(service, "GetExternalIPAddress", {}, local, round);
        boost::system::error_code error;
        const auto found = external.values.find("NewExternalIPAddress");
        const auto publicAddress = boost::asio::ip::make_address_v4(
            found == external.values.end() ? std::string() : found->second, error);
        if (external.error != 0 || error || !isPublicAddress(publicAddress)) {
            // No answer, no address (a service that is not connected, as the PPP one of a router
            // on a cable uplink), or an outside address the internet cannot reach (another NAT
            // beyond): the next service, after removing what this one holds of ours.
            behindAnotherNat = behindAnotherNat || (external.error == 0 && !error);
            if (upnp.mapped && upnp.service == index) {
                remove();
            }
            continue;
        }
        auto lease = std::to_string(job.lifetime.count());
        const auto add = [&] {
            --left;
            return upnp::soap(service, "AddPortMapping",
                              {{"NewRemoteHost", ""},
                               {"NewExternalPort", portText},
                               {"NewProtocol", "UDP"},
                               {"NewInternalPort", portText},
                               {"NewInternalClient", local.to_string()},
                               {"NewEnabled", "1"},
                               {"NewPortMappingDescription", description},
                               {"NewLeaseDuration", lease}},
                              local, round)
                .error;
        };
        int added = add();
        if (added == onlyPermanentLeases && left >= 2) {
            lease = "0";
            added = add();
        }
        if (added != 0) {
            // Refused, or no answer (the gateway may have made the mapping all the same): what
            // this service may hold of ours is removed, and the next one asked.
            upnp.mapped = upnp.mapped || added == -1;
            upnp.service = index;
            remove();
            continue;
        }
        upnp.mapped = true;
        upnp.service = index;
        result.held = held();
        result.mapping = PortMapping{Protocol::upnp, boost::asio::ip::udp::endpoint(publicAddress, job.port)};
        // A permanent lease is still asked for again, to notice a new public address.
        result.lifetime = lease == "0" ? job.lifetime : std::chrono::seconds{std::stoll(lease)};
        return result;
    }
    if (!upnp.mapped && !behindAnotherNat) {
        // Found again next round, where it may answer otherwise.
        upnp.forget();
    }
    result.held = held();
    return result;
}

bool PortMapper::removeUpnp(Upnp& upnp, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    if (!upnp.mapped || !upnp.gateway || !upnp.network || upnp.service >= upnp.gateway->services.size()) {
        return false;
    }
    // Not cut short by closing: the removal is what a closing endpoint still owes the router.
    upnp::soap(upnp.gateway->services[upnp.service], "DeletePortMapping",
               {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "UDP"}},
               upnp.network->local, upnp::Deadline{deadline, nullptr});
    upnp.mapped = false;
    return true;
}

std::optional<PortMapper::UpnpNetwork> PortMapper::network() const {
    if (!gateway_ || !localAddress_.is_v4()) {
        return std::nullopt;
    }
    return UpnpNetwork{*gateway_, localAddress_.to_v4()};
}

void PortMapper::launchUpnp() {
    const auto current = network();
    if (!current) {
        return;
    }
    if (upnpBusy_) {
        upnpWanted_ = true; // started when the job under way returns
        return;
    }
    bool gatewayKnown = false;
    {
        std::lock_guard lock(upnp_->mutex);
        gatewayKnown = upnp_->gateway.has_value() && upnp_->network == current;
    }
    // The round begins by removing what the gateway of another network still holds.
    if (!spendBudget(upnpRequests(gatewayKnown, upnpHeld_ && upnpHeld_ != current),
                     &PortMapper::launchUpnp)) {
        return;
    }
    upnpWanted_ = false;
    UpnpJob job;
    job.network = *current;
    job.port = settings_.port;
    job.lifetime = settings_.lifetime;
    job.discoveryTime = settings_.discoveryTime;
    job.roundTime = settings_.upnpRoundTime;
    startUpnpJob(job);
}

void PortMapper::startUpnpJob(UpnpJob job) {
    upnpBusy_ = true;
    {
        std::lock_guard lock(upnp_->mutex);
        upnp_->busy = true;
    }
    // Started from the I/O thread, the thread lives in the endpoint's network namespace. It holds
    // the shared state itself and hands its result over only while the mapper is there.
    std::thread([shared = upnp_, job, generation = generation_] {
        auto result = runUpnp(*shared, job);
        std::lock_guard lock(shared->mutex);
        shared->busy = false;
        shared->idle.notify_all();
        if (shared->io != nullptr) {
            boost::asio::post(*shared->io,
                              [shared, generation, mapping = job.map, result = std::move(result)]() mutable {
                                  PortMapper* mapper = nullptr;
                                  {
                                      std::lock_guard handing(shared->mutex);
                                      mapper = shared->mapper;
                                  }
                                  if (mapper != nullptr) {
                                      mapper->upnpDone(generation, mapping, std::move(result));
                                  }
                              });
        }
    }).detach();
}

void PortMapper::upnpDone(std::uint64_t generation, bool mapping, UpnpResult result) {
    upnpBusy_ = false;
    upnpHeld_ = result.held;
    if (stopped_) {
        return; // finish() removes what the thread mapped
    }
    if (!mapping || generation != generation_) {
        // A removal for a network left behind, or a round of one, decides nothing of the pass
        // under way, whatever protocol that is on. A UPnP round of the pass that waited for the
        // thread goes now, which also removes what the old network still holds; or, when the pass
        // does not come to UPnP, only that removal.
        if (upnpWanted_) {
            launchUpnp();
        } else {
            removeHeldElsewhere();
        }
        return;
    }
    if (!result.mapping) {
        protocolFailed();
        return;
    }
    granted(*result.mapping, result.lifetime);
}

void PortMapper::removeHeldElsewhere() {
    if (!upnpHeld_ || upnpBusy_ || upnpHeld_ == network()) {
        return;
    }
    UpnpJob job;
    // Any network but the held one: the job removes what that one holds (without a gateway now,
    // still tried, within one fetch's time).
    job.network = network().value_or(UpnpNetwork{});
    job.map = false;
    job.port = settings_.port;
    job.roundTime = settings_.upnpRoundTime;
    startUpnpJob(job);
}

void PortMapper::cancelUpnp() {
    upnp_->cancelled = true;
}

void PortMapper::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    const auto until = std::chrono::steady_clock::now() + removalTime;
    std::unique_lock lock(upnp_->mutex);
    upnp_->io = nullptr;
    upnp_->mapper = nullptr;
    upnp_->cancelled = true;
    // Work under way ends at its next wait; a thread that does not come back in time is left to
    // end on its own.
    if (!upnp_->idle.wait_until(lock, until, [this] { return !upnp_->busy; }) || !upnp_->mapped) {
        return;
    }
    upnp_->busy = true;
    std::thread([shared = upnp_, port = settings_.port, until] {
        removeUpnp(*shared, port, until);
        std::lock_guard done(shared->mutex);
        shared->busy = false;
        shared->idle.notify_all();
    }).detach();
    upnp_->idle.wait_until(lock, until, [this] { return !upnp_->busy; });
}

} // namespace quictransport::detail
