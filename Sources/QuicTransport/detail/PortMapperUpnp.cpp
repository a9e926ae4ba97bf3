// Port mapping by UPnP IGD (libminiupnpc). Its calls block, so they run on a thread of the
// mapper's own, one at a time; their results come back to the I/O thread.
#include "QuicTransport/detail/PortMapper.hpp"

#include <boost/asio/post.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <string>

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

constexpr const char* description = "Quorlane";
// Answers to SSDP come from the local link only: its packets go no further than one router.
constexpr unsigned char ssdpTtl = 2;
// "OnlyPermanentLeasesSupported": the gateway wants lease 0, and the mapping is renewed anyway.
constexpr int onlyPermanentLeases = 725;

// The host of an http URL as an IPv4 address, if it is one.
std::optional<boost::asio::ip::address_v4> urlHost(const char* url) {
    std::string text(url == nullptr ? "" : url);
    const std::string scheme = "http://";
    if (text.rfind(scheme, 0) != 0) {
        return std::nullopt;
    }
    text.erase(0, scheme.size());
    const auto end = text.find_first_of(":/");
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(text.substr(0, end), error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

} // namespace

struct PortMapper::Upnp {
    UPNPUrls urls{};
    IGDdatas data{};
    bool haveGateway = false;
    bool mapped = false;
    std::array<char, 64> lanAddress{};

    void forgetGateway() {
        if (haveGateway) {
            FreeUPNPUrls(&urls);
            urls = {};
            haveGateway = false;
        }
    }
    ~Upnp() { forgetGateway(); }
};

PortMapper::PortMapper(boost::asio::io_context& io, Settings settings, std::function<void()> changed)
    : io_(io), settings_(settings), changed_(std::move(changed)), socket_(io), timer_(io),
      budget_(settings.requestsPerMinute) {}

PortMapper::~PortMapper() {
    finish();
}

PortMapper::UpnpResult PortMapper::runUpnp(Upnp& upnp, boost::asio::ip::address_v4 gateway,
                                           std::uint16_t port, std::chrono::seconds lifetime,
                                           std::chrono::milliseconds discoveryTime) {
    if (!upnp.haveGateway) {
        int error = 0;
        UPNPDev* devices = upnpDiscover(static_cast<int>(discoveryTime.count()), nullptr, nullptr,
                                        UPNP_LOCAL_PORT_ANY, 0, ssdpTtl, &error);
        for (UPNPDev* device = devices; device != nullptr && !upnp.haveGateway; device = device->pNext) {
            // Only the router of the default route is asked, whoever else answers.
            if (urlHost(device->descURL) != gateway) {
                continue;
            }
            if (UPNP_GetIGDFromUrl(device->descURL, &upnp.urls, &upnp.data, upnp.lanAddress.data(),
                                   static_cast<int>(upnp.lanAddress.size())) == 1) {
                upnp.haveGateway = true;
                if (urlHost(upnp.urls.controlURL) != gateway) {
                    upnp.forgetGateway();
                }
            }
        }
        freeUPNPDevlist(devices);
        if (!upnp.haveGateway) {
            return {};
        }
    }
    std::array<char, 40> external{};
    const auto portText = std::to_string(port);
    auto lease = std::to_string(lifetime.count());
    int result =
        UPNP_GetExternalIPAddress(upnp.urls.controlURL, upnp.data.first.servicetype, external.data());
    if (result == UPNPCOMMAND_SUCCESS) {
        result = UPNP_AddPortMapping(upnp.urls.controlURL, upnp.data.first.servicetype, portText.c_str(),
                                     portText.c_str(), upnp.lanAddress.data(), description, "UDP", nullptr,
                                     lease.c_str());
        if (result == onlyPermanentLeases) {
            lease = "0";
            result = UPNP_AddPortMapping(upnp.urls.controlURL, upnp.data.first.servicetype, portText.c_str(),
                                         portText.c_str(), upnp.lanAddress.data(), description, "UDP",
                                         nullptr, lease.c_str());
        }
    }
    boost::system::error_code error;
    const auto publicAddress = boost::asio::ip::make_address_v4(external.data(), error);
    if (result != UPNPCOMMAND_SUCCESS || error || publicAddress.is_unspecified()) {
        if (upnp.mapped) {
            removeUpnp(upnp, port);
        }
        upnp.forgetGateway();
        return {};
    }
    upnp.mapped = true;
    // A permanent lease is still asked for again, to notice a new public address.
    return {PortMapping{Protocol::upnp, boost::asio::ip::udp::endpoint(publicAddress, port)},
            lease == "0" ? lifetime : std::chrono::seconds{std::stoll(lease)}};
}

void PortMapper::removeUpnp(Upnp& upnp, std::uint16_t port) {
    if (!upnp.mapped || !upnp.haveGateway) {
        return;
    }
    const auto portText = std::to_string(port);
    UPNP_DeletePortMapping(upnp.urls.controlURL, upnp.data.first.servicetype, portText.c_str(), "UDP",
                           nullptr);
    upnp.mapped = false;
}

void PortMapper::launchUpnp() {
    if (upnpBusy_ || !gateway_) {
        return;
    }
    // Discovery and the mapping count as two requests.
    const auto now = RequestBudget::Clock::now();
    if (const auto wait = budget_.wait(now, 2); wait > RequestBudget::Clock::duration::zero()) {
        timer_.expires_after(wait);
        timer_.async_wait([this, generation = generation_](boost::system::error_code error) {
            if (!error && generation == generation_ && !stopped_) {
                launchUpnp();
            }
        });
        return;
    }
    budget_.spend(now, 2);
    if (upnpThread_.joinable()) {
        upnpThread_.join();
    }
    if (!upnp_) {
        upnp_ = std::make_unique<Upnp>();
    }
    upnpBusy_ = true;
    // Started from the I/O thread, the thread lives in the endpoint's network namespace.
    upnpThread_ = std::thread([this, generation = generation_, gateway = *gateway_] {
        auto result = runUpnp(*upnp_, gateway, settings_.port, settings_.lifetime, settings_.discoveryTime);
        boost::asio::post(io_, [this, generation, result = std::move(result)]() mutable {
            upnpDone(generation, std::move(result));
        });
    });
}

void PortMapper::upnpDone(std::uint64_t generation, UpnpResult result) {
    upnpBusy_ = false;
    if (stopped_) {
        return; // finish() removes what the thread mapped
    }
    if (generation != generation_) {
        // The network changed meanwhile: the mapping belongs to the former gateway.
        if (protocol_ == Protocol::upnp && !mapped_) {
            launchUpnp();
        }
        return;
    }
    if (!result.mapping) {
        protocolFailed();
        return;
    }
    granted(*result.mapping, result.lifetime);
}

void PortMapper::finish() {
    if (upnpThread_.joinable()) {
        upnpThread_.join();
    }
    if (upnp_) {
        removeUpnp(*upnp_, settings_.port);
        upnp_.reset();
    }
}

} // namespace quictransport::detail
