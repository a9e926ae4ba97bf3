#pragma once

#include "QuicTransport/PortMapping.hpp"
#include "QuicTransport/detail/PortMappingMessages.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quictransport::detail {

// When a granted mapping is asked for again: halfway through its lifetime, at least a second on.
std::chrono::milliseconds renewalDelay(std::chrono::seconds granted);

// At most so many requests in any minute: a router is never pestered, whatever goes wrong.
class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit RequestBudget(std::size_t perMinute) : perMinute_(perMinute == 0 ? 1 : perMinute) {}
    // How long until `count` requests may go out (zero: now).
    Clock::duration wait(Clock::time_point now, std::size_t count = 1);
    void spend(Clock::time_point now, std::size_t count = 1);

private:
    std::size_t perMinute_;
    std::deque<Clock::time_point> sent_;
};

// The IPv4 gateway of the default route in the calling thread's network namespace.
std::optional<boost::asio::ip::address_v4> defaultGateway();

// Keeps one UDP port mapped on the router of the default route, on the endpoint's I/O thread:
// PCP first, then NAT-PMP (both on UDP port 5351 of the gateway), then UPnP (an IGD found by
// SSDP on the local link whose address is the gateway's; its blocking calls run on a thread of
// their own). Renews the mapping halfway through its lifetime and tells `changed` whenever the
// mapping or its public address comes or goes. Anything that fails leaves no mapping, quietly;
// the whole round is tried again after a while.
class PortMapper {
public:
    struct Settings {
        std::uint16_t port = 0;
        std::chrono::seconds lifetime{7200};
        std::size_t requestsPerMinute = 10;
        std::chrono::milliseconds retryAfterFailure{600'000};
        // How long SSDP discovery waits for a gateway's answer.
        std::chrono::milliseconds discoveryTime{1'000};
    };

    PortMapper(boost::asio::io_context& io, Settings settings, std::function<void()> changed);
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // I/O thread.
    void start();
    // The machine's addresses changed: a new gateway or a new own address starts afresh.
    void networkChanged();
    // Removes the mapping (PCP and NAT-PMP at once; UPnP in finish) and asks nothing more.
    void stop();
    // After the I/O loop has ended: waits for the UPnP thread and removes a UPnP mapping.
    void finish();

    // Any thread.
    std::optional<PortMapping> current() const;

private:
    using Protocol = PortMapping::Protocol;
    struct Upnp;
    struct UpnpResult {
        std::optional<PortMapping> mapping;
        std::chrono::seconds lifetime{0};
    };

    void begin();
    void attempt(Protocol protocol);
    void sendTry();
    void onTimeout();
    void receive();
    void onReply(std::span<const std::uint8_t> datagram);
    void granted(PortMapping mapping, std::chrono::seconds lifetime);
    void protocolFailed();
    void scheduleRetry();
    void setCurrent(std::optional<PortMapping> mapping);
    void sendRemoval();
    void launchUpnp();
    void upnpDone(std::uint64_t generation, UpnpResult result);
    static UpnpResult runUpnp(Upnp& upnp, boost::asio::ip::address_v4 gateway, std::uint16_t port,
                              std::chrono::seconds lifetime, std::chrono::milliseconds discoveryTime);
    static void removeUpnp(Upnp& upnp, std::uint16_t port);

    boost::asio::io_context& io_;
    const Settings settings_;
    std::function<void()> changed_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    RequestBudget budget_;
    std::array<std::uint8_t, 1100> buffer_{};

    std::optional<boost::asio::ip::address_v4> gateway_;
    boost::asio::ip::address localAddress_;
    Protocol protocol_ = Protocol::pcp;
    bool mapped_ = false; // the current protocol holds a mapping (a renewal is under way or due)
    unsigned tries_ = 0;
    portmap::Nonce nonce_{};
    std::optional<portmap::NatPmpAddressReply> pmpAddress_;
    std::optional<portmap::NatPmpMapReply> pmpMap_;
    std::uint64_t generation_ = 0;
    bool stopped_ = false;

    mutable std::mutex mutex_;
    std::optional<PortMapping> current_;

    std::unique_ptr<Upnp> upnp_;
    std::thread upnpThread_;
    bool upnpBusy_ = false;
};

} // namespace quictransport::detail
