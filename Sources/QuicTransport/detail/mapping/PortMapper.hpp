#pragma once

#include "QuicTransport/PortMapping.hpp"
#include "QuicTransport/detail/mapping/PortMappingMessages.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quictransport::detail {

// When a granted mapping is asked for again: halfway through the shorter of the lifetime granted
// and the one asked for (a router may grant more than was asked), at least a second on.
std::chrono::milliseconds renewalDelay(std::chrono::seconds granted, std::chrono::seconds asked);

// Whether peers on the internet can reach `address`: not private, shared (100.64/10), loopback,
// link-local, multicast or reserved. A router whose own outside address is one of those sits
// behind another NAT, and a mapping on it reaches no further than that.
bool isPublicAddress(const boost::asio::ip::address_v4& address);

// Whether a NAT-PMP answer's epoch (the router's seconds since it started mapping) fits one seen
// `elapsed` earlier: it must have gone on with the clock, give or take an eighth and 2 s. A router
// that restarted, or a sender that does not know the router's epoch, does not fit.
bool epochFits(std::uint32_t earlier, std::chrono::steady_clock::duration elapsed, std::uint32_t now);

// At most so many requests in any minute: a router is never pestered, whatever goes wrong. The
// requests of a first pass may fill the minute up to `firstPass` instead, so that a router that
// offers only the last protocol tried is not left waiting for the minute on its first pass.
class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit RequestBudget(std::size_t perMinute, std::size_t firstPass = 0)
        : perMinute_(perMinute == 0 ? 1 : perMinute), firstPass_(std::max(perMinute_, firstPass)) {}
    // How long until `count` requests may go out (zero: now).
    Clock::duration wait(Clock::time_point now, std::size_t count = 1, bool firstPass = false);
    void spend(Clock::time_point now, std::size_t count = 1);
    // Whether nothing went out in the minute before `now`.
    bool quiet(Clock::time_point now);

private:
    void forgetBefore(Clock::time_point now);

    std::size_t perMinute_;
    std::size_t firstPass_;
    std::deque<Clock::time_point> sent_;
};

// The most connections one UPnP round opens to the gateway's control URLs: GetExternalIPAddress of
// each of its two WAN connection services (the first may be an unconnected PPP one), AddPortMapping
// twice (again with lease 0 where the gateway takes only permanent leases) and a DeletePortMapping
// after a renewal was refused or an AddPortMapping went unanswered, since the gateway may have made
// it all the same. The round counts them and starts nothing it has no room left for.
inline constexpr std::size_t upnpMappingConnections = 5;
// The most connections one UPnP round opens to the gateway: a description from each location
// (upnp::maxLocations, 3) and the mapping's. A round that first removes the mapping held on the
// previous network opens one more.
inline constexpr std::size_t upnpRoundConnections = 3 + upnpMappingConnections;

// The IPv4 gateway of the default route in the calling thread's network namespace.
std::optional<boost::asio::ip::address_v4> defaultGateway();

// Keeps one UDP port mapped on the router of the default route, on the endpoint's I/O thread:
// PCP first, then NAT-PMP (both on UDP port 5351 of the gateway), then UPnP (an IGD found by
// SSDP on the local link whose address is the gateway's; its calls run on a thread of their own,
// each bounded in time and size). Renews the mapping halfway through its lifetime, drops it when
// its lifetime runs out unrenewed, and tells `changed` whenever the mapping or its public address
// comes or goes. Only answers from the gateway to a request still outstanding are taken. Anything
// that fails leaves no mapping, quietly; the whole round is tried again after a while.
class PortMapper {
public:
    struct Settings {
        std::uint16_t port = 0;
        std::chrono::seconds lifetime{7200};
        std::size_t requestsPerMinute = 10;
        std::chrono::milliseconds retryAfterFailure{600'000};
        // How long SSDP discovery waits for a gateway's answer: the search lets a gateway hold
        // its answer for up to a second (its MX), and a second more covers the way back and a
        // busy machine.
        std::chrono::milliseconds discoveryTime{2'000};
        // The longest a whole UPnP round (search, descriptions, mapping) may take.
        std::chrono::milliseconds upnpRoundTime{15'000};
    };

    PortMapper(boost::asio::io_context& io, Settings settings, std::function<void()> changed);
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // I/O thread.
    void start();
    // The machine's addresses or routes changed: on a new gateway or a new own address toward it,
    // the old mapping is removed where it can still be reached and the new address mapped afresh.
    void networkChanged();
    // Removes the mapping (PCP and NAT-PMP at once; UPnP in finish), cuts short UPnP work under
    // way and asks nothing more.
    void stop();
    // After the I/O loop has ended: removes a UPnP mapping, waiting about a second at most; a UPnP
    // thread still busy then ends on its own, holding only what it shares with the mapper.
    void finish();

    // Any thread.
    std::optional<PortMapping> current() const;

private:
    using Protocol = PortMapping::Protocol;
    using Address = boost::asio::ip::address_v4;
    struct Upnp;
    // What a UPnP job was for: the gateway and the endpoint's own address toward it.
    struct UpnpNetwork {
        Address gateway;
        Address local;
        friend bool operator==(const UpnpNetwork&, const UpnpNetwork&) = default;
    };
    struct UpnpJob {
        UpnpNetwork network;
        bool map = true; // false: only remove what is held for another network
        std::uint16_t port = 0;
        std::chrono::seconds lifetime{0};
        std::chrono::milliseconds discoveryTime{0};
        std::chrono::milliseconds roundTime{0};
    };
    struct UpnpResult {
        std::optional<PortMapping> mapping;
        std::chrono::seconds lifetime{0};
        // The network whose mapping the gateway still holds for the endpoint, if any.
        std::optional<UpnpNetwork> held;
    };

    // `firstPass`: the pass may go out at once (at start, after a network change).
    void begin(bool firstPass);
    void attempt(Protocol protocol);
    void sendTry();
    // Spends `count` requests of the budget now; where the budget would pass its minute, spends
    // nothing and arms the timer to run `retry` once it has room.
    bool spendBudget(std::size_t count, void (PortMapper::*retry)());
    void onTimeout();
    void receive();
    void onReply(std::span<const std::uint8_t> datagram);
    void onPcpReply(std::span<const std::uint8_t> datagram);
    void onNatPmpReply(std::span<const std::uint8_t> datagram);
    bool takeEpoch(std::uint32_t epoch);
    void granted(PortMapping mapping, std::chrono::seconds lifetime);
    void protocolFailed();
    void scheduleRetry();
    void setCurrent(std::optional<PortMapping> mapping);
    void sendRemoval();
    std::optional<UpnpNetwork> network() const;
    void launchUpnp();
    void cancelUpnp();
    void startUpnpJob(UpnpJob job);
    // Starts a job that only removes the UPnP mapping held for another network, if there is one
    // and the thread is free.
    void removeHeldElsewhere();
    void upnpDone(std::uint64_t generation, bool mapping, UpnpResult result);
    static UpnpResult runUpnp(Upnp& upnp, const UpnpJob& job);
    // Whether a removal was sent.
    static bool removeUpnp(Upnp& upnp, std::uint16_t port, std::chrono::steady_clock::time_point deadline);
    // What a UPnP round may send the gateway, as the budget counts it.
    static std::size_t upnpRequests(bool gatewayKnown, bool removesHeld);
    // What a whole pass may send: every try of PCP and NAT-PMP, and a UPnP round.
    static std::size_t passRequests();

    boost::asio::io_context& io_;
    const Settings settings_;
    std::function<void()> changed_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    RequestBudget budget_;
    std::array<std::uint8_t, 1100> buffer_{};

    boost::asio::steady_timer expiry_;
    std::optional<Address> gateway_;
    boost::asio::ip::address localAddress_;
    Protocol protocol_ = Protocol::pcp;
    bool mapped_ = false;      // the current protocol holds a mapping (a renewal is under way or due)
    bool outstanding_ = false; // a PCP or NAT-PMP request awaits its answer
    unsigned tries_ = 0;
    bool firstPass_ = false; // the pass under way may go out at once
    portmap::Nonce nonce_{};
    std::optional<portmap::NatPmpAddressReply> pmpAddress_;
    std::optional<portmap::NatPmpMapReply> pmpMap_;
    // The gateway's NAT-PMP epoch at its last answer, and when that came.
    std::optional<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> pmpEpoch_;
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
    bool finished_ = false;

    mutable std::mutex mutex_;
    std::optional<PortMapping> current_;

    // Shared with the UPnP thread, which may outlive the mapper by up to a round's time.
    std::shared_ptr<Upnp> upnp_;
    bool upnpBusy_ = false;
    bool upnpWanted_ = false; // a mapping round waits for the thread to be free
    std::optional<UpnpNetwork> upnpHeld_;
};

} // namespace quictransport::detail
