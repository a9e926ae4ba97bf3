// Port mapping by PCP and NAT-PMP, the timing of renewals and the request budget.
#include "QuicTransport/detail/mapping/PortMapper.hpp"

#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace quictransport::detail {
namespace {

using Udp = boost::asio::ip::udp;

// The waits after each send of one request; then the protocol counts as not offered.
constexpr std::array<std::chrono::milliseconds, 2> tryWaits{std::chrono::milliseconds{250},
                                                            std::chrono::milliseconds{500}};

std::uint32_t seconds32(std::chrono::seconds value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value.count(), 1, 0x7fffffff));
}

} // namespace

std::chrono::milliseconds renewalDelay(std::chrono::seconds granted, std::chrono::seconds asked) {
    return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(std::min(granted, asked)) / 2,
                                               std::chrono::seconds{1});
}

bool isPublicAddress(const boost::asio::ip::address_v4& address) {
    struct Range {
        std::uint32_t network;
        int prefix;
    };
    // RFC 6890's special-purpose blocks that never reach the internet, and multicast and above.
    constexpr Range excluded[] = {{0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},
                                  {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24},
                                  {0xc0a80000, 16}, {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24},
                                  {0xe0000000, 3}};
    const auto value = address.to_uint();
    return std::none_of(std::begin(excluded), std::end(excluded), [value](const Range& range) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
        return (value & mask) == range.network;
    });
}

bool epochFits(std::uint32_t earlier, std::chrono::steady_clock::duration elapsed, std::uint32_t now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const std::int64_t expected = std::int64_t{earlier} + seconds;
    const std::int64_t slack = seconds / 8 + 2;
    return std::int64_t{now} >= expected - slack && std::int64_t{now} <= expected + slack;
}

void RequestBudget::forgetBefore(Clock::time_point now) {
    while (!sent_.empty() && now - sent_.front() >= std::chrono::minutes{1}) {
        sent_.pop_front();
    }
}

RequestBudget::Clock::duration RequestBudget::wait(Clock::time_point now, std::size_t count, bool firstPass) {
    forgetBefore(now);
    const auto limit = firstPass ? firstPass_ : perMinute_;
    count = std::min(count, limit);
    if (sent_.size() + count <= limit) {
        return Clock::duration::zero();
    }
    // The request waits until enough of the earlier ones have left the window.
    return sent_[sent_.size() + count - limit - 1] + std::chrono::minutes{1} - now;
}

bool RequestBudget::quiet(Clock::time_point now) {
    forgetBefore(now);
    return sent_.empty();
}

void RequestBudget::spend(Clock::time_point now, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        sent_.push_back(now);
    }
}

std::optional<boost::asio::ip::address_v4> defaultGateway() {
    // The thread's own view: an endpoint's thread may live in another network namespace than
    // the process.
    std::ifstream routes("/proc/thread-self/net/route");
    std::string line;
    std::getline(routes, line); // the heading
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interface;
        std::string destination;
        std::string gateway;
        std::string flags;
        std::string refcount;
        std::string use;
        std::string metric;
        std::string mask;
        if (!(fields >> interface >> destination >> gateway >> flags >> refcount >> use >> metric >> mask)) {
            continue;
        }
        constexpr unsigned long up = 0x1;
        constexpr unsigned long viaGateway = 0x2;
        const auto flagBits = std::stoul(flags, nullptr, 16);
        if (destination != "00000000" || mask != "00000000" ||
            (flagBits & (up | viaGateway)) != (up | viaGateway)) {
            continue;
        }
        // The file writes the address in the machine's byte order (little-endian here).
        const auto raw = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));
        const std::uint32_t value =
            (raw & 0xff) << 24 | (raw & 0xff00) << 8 | (raw >> 8 & 0xff00) | raw >> 24;
        const boost::asio::ip::address_v4 address(value);
        if (!address.is_unspecified()) {
            return address;
        }
    }
    return std::nullopt;
}

std::size_t PortMapper::passRequests() {
    const std::size_t pcp = tryWaits.size();
    const std::size_t natPmp = 2 * tryWaits.size();
    return pcp + natPmp + upnpRequests(false, true);
}

void PortMapper::start() {
    begin(true);
}

void PortMapper::begin(bool firstPass) {
    ++generation_;
    timer_.cancel();
    expiry_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    mapped_ = false;
    outstanding_ = false;
    // A pass after a minute in which the router was asked nothing (the retry after a failed
    // pass) goes out at once too; one begun again after a refused renewal keeps to the budget,
    // since the renewal was just sent.
    firstPass_ = firstPass || budget_.quiet(RequestBudget::Clock::now());
    // A UPnP round only of the pass that reaches UPnP.
    upnpWanted_ = false;
    pmpEpoch_.reset();
    gateway_ = defaultGateway();
    if (!gateway_ || stopped_) {
        setCurrent(std::nullopt);
        return; // no gateway: nothing to ask until the network changes
    }
    // The address the gateway sees requests come from, which PCP names in its request.
    socket_.open(Udp::v4(), ignored);
    socket_.connect(Udp::endpoint(*gateway_, portmap::serverPort), ignored);
    localAddress_ = socket_.local_endpoint(ignored).address();
    if (ignored) {
        setCurrent(std::nullopt);
        return;
    }
    gnutls_rnd(GNUTLS_RND_NONCE, nonce_.data(), nonce_.size());
    receive();
    attempt(Protocol::pcp);
}

void PortMapper::networkChanged() {
    if (stopped_) {
        return;
    }
    const auto gateway = defaultGateway();
    boost::asio::ip::address local;
    if (gateway) {
        Udp::socket probe(io_);
        boost::system::error_code ignored;
        probe.open(Udp::v4(), ignored);
        probe.connect(Udp::endpoint(*gateway, portmap::serverPort), ignored);
        local = probe.local_endpoint(ignored).address();
    }
    if (gateway == gateway_ && local == localAddress_) {
        return;
    }
    // The old gateway is asked to forget the old mapping where it can still be reached: a
    // mapping left behind would go on forwarding the public port to whoever gets the old address.
    sendRemoval();
    setCurrent(std::nullopt);
    begin(true);
    removeHeldElsewhere();
}

void PortMapper::attempt(Protocol protocol) {
    // Whatever the previous protocol still had armed (a try's wait, which would send that
    // protocol's request again) ends here.
    timer_.cancel();
    outstanding_ = false;
    protocol_ = protocol;
    tries_ = 0;
    pmpAddress_.reset();
    pmpMap_.reset();
    if (protocol == Protocol::upnp) {
        launchUpnp();
        return;
    }
    sendTry();
}

bool PortMapper::spendBudget(std::size_t count, void (PortMapper::*retry)()) {
    const auto now = RequestBudget::Clock::now();
    if (const auto wait = budget_.wait(now, count, firstPass_);
        wait > RequestBudget::Clock::duration::zero()) {
        timer_.expires_after(wait);
        timer_.async_wait([this, retry, generation = generation_](boost::system::error_code error) {
            if (!error && generation == generation_ && !stopped_) {
                (this->*retry)();
            }
        });
        return false;
    }
    budget_.spend(now, count);
    return true;
}

void PortMapper::sendTry() {
    if (!spendBudget(protocol_ == Protocol::natPmp ? 2 : 1, &PortMapper::sendTry)) {
        return;
    }
    outstanding_ = true;
    boost::system::error_code ignored;
    const auto lifetime = seconds32(settings_.lifetime);
    if (protocol_ == Protocol::pcp) {
        socket_.send(
            boost::asio::buffer(portmap::pcpMapRequest(localAddress_, settings_.port, lifetime, nonce_)), 0,
            ignored);
    } else {
        if (!pmpAddress_) {
            socket_.send(boost::asio::buffer(portmap::natPmpAddressRequest()), 0, ignored);
        }
        if (!pmpMap_) {
            socket_.send(
                boost::asio::buffer(portmap::natPmpMapRequest(settings_.port, settings_.port, lifetime)), 0,
                ignored);
        }
    }
    timer_.expires_after(tryWaits[std::min<std::size_t>(tries_, tryWaits.size() - 1)]);
    ++tries_;
    timer_.async_wait([this, generation = generation_](boost::system::error_code error) {
        if (!error && generation == generation_ && !stopped_) {
            onTimeout();
        }
    });
}

void PortMapper::onTimeout() {
    if (tries_ < tryWaits.size()) {
        sendTry();
        return;
    }
    outstanding_ = false;
    protocolFailed();
}

void PortMapper::receive() {
    socket_.async_receive(
        boost::asio::buffer(buffer_),
        [this, generation = generation_](boost::system::error_code error, std::size_t size) {
            if (error == boost::asio::error::operation_aborted || generation != generation_ || stopped_) {
                return;
            }
            if (error) {
                // The gateway refused (ICMP): nothing listens there for PCP or
                // NAT-PMP. UPnP may still be offered.
                if (protocol_ != Protocol::upnp && outstanding_) {
                    outstanding_ = false;
                    timer_.cancel();
                    protocolFailed();
                }
                if (generation == generation_ && socket_.is_open()) {
                    receive();
                }
                return;
            }
            onReply(std::span<const std::uint8_t>(buffer_.data(), size));
            if (generation == generation_ && socket_.is_open()) {
                receive();
            }
        });
}

void PortMapper::onReply(std::span<const std::uint8_t> datagram) {
    // The socket hears only the gateway's port 5351, but anyone on the link can send from there:
    // only an answer to a request still outstanding is taken, and only one that fits it.
    if (!outstanding_) {
        return;
    }
    if (protocol_ == Protocol::pcp) {
        onPcpReply(datagram);
    } else if (protocol_ == Protocol::natPmp) {
        onNatPmpReply(datagram);
    }
}

void PortMapper::onPcpReply(std::span<const std::uint8_t> datagram) {
    if (!mapped_ && portmap::isNatPmpVersionRefusal(datagram)) {
        outstanding_ = false;
        timer_.cancel();
        protocolFailed(); // a NAT-PMP server: on to it at once
        return;
    }
    const auto reply = portmap::parsePcpMapReply(datagram);
    if (!reply || reply->nonce != nonce_ || reply->protocol != portmap::udpProtocol ||
        reply->internalPort != settings_.port) {
        return;
    }
    outstanding_ = false;
    timer_.cancel();
    if (reply->result != 0 || reply->lifetime == 0 || reply->externalPort == 0 ||
        !reply->externalAddress.is_v4() || reply->externalAddress.is_unspecified()) {
        protocolFailed();
        return;
    }
    granted({Protocol::pcp, Udp::endpoint(reply->externalAddress, reply->externalPort)},
            std::chrono::seconds{reply->lifetime});
}

bool PortMapper::takeEpoch(std::uint32_t epoch) {
    const auto now = std::chrono::steady_clock::now();
    if (pmpEpoch_ && !epochFits(pmpEpoch_->first, now - pmpEpoch_->second, epoch)) {
        return false;
    }
    pmpEpoch_.emplace(epoch, now);
    return true;
}

void PortMapper::onNatPmpReply(std::span<const std::uint8_t> datagram) {
    if (auto address = portmap::parseNatPmpAddressReply(datagram)) {
        if (pmpAddress_ || !takeEpoch(address->epoch)) {
            return;
        }
        pmpAddress_ = address;
    } else if (auto map = portmap::parseNatPmpMapReply(datagram)) {
        // The port asked for, and (once granted) outside the port and no longer than asked.
        if (pmpMap_ || map->internalPort != settings_.port ||
            (map->result == 0 &&
             (map->externalPort != settings_.port || map->lifetime > seconds32(settings_.lifetime))) ||
            !takeEpoch(map->epoch)) {
            return;
        }
        pmpMap_ = map;
    } else {
        return;
    }
    if ((pmpAddress_ && pmpAddress_->result != 0) || (pmpMap_ && pmpMap_->result != 0)) {
        outstanding_ = false;
        timer_.cancel();
        protocolFailed();
        return;
    }
    if (!pmpAddress_ || !pmpMap_) {
        return;
    }
    outstanding_ = false;
    timer_.cancel();
    if (pmpMap_->lifetime == 0 || pmpMap_->externalPort == 0 || pmpAddress_->publicAddress.is_unspecified()) {
        protocolFailed();
        return;
    }
    granted({Protocol::natPmp, Udp::endpoint(pmpAddress_->publicAddress, pmpMap_->externalPort)},
            std::chrono::seconds{pmpMap_->lifetime});
}

void PortMapper::granted(PortMapping mapping, std::chrono::seconds lifetime) {
    mapped_ = true;
    firstPass_ = false; // renewals keep to the minute's budget
    if (!mapping.publicAddress.address().is_v4() ||
        !isPublicAddress(mapping.publicAddress.address().to_v4())) {
        // Behind another NAT: the mapping reaches no peer on the internet and would only push the
        // reachable addresses down the pairing code. It is given back, and asked for again later,
        // when the router may have a public address.
        sendRemoval();
        mapped_ = false;
        setCurrent(std::nullopt);
        scheduleRetry();
        return;
    }
    setCurrent(mapping);
    const auto protocol = protocol_;
    const auto lease = std::min(lifetime, settings_.lifetime);
    timer_.expires_after(renewalDelay(lifetime, settings_.lifetime));
    timer_.async_wait([this, protocol, generation = generation_](boost::system::error_code error) {
        if (!error && generation == generation_ && !stopped_) {
            attempt(protocol); // the renewal: the same request again
        }
    });
    // A renewal held up (by the budget, or a router that went quiet) must not leave an expired
    // mapping advertised.
    expiry_.expires_after(lease);
    expiry_.async_wait([this, generation = generation_](boost::system::error_code error) {
        if (!error && generation == generation_ && !stopped_) {
            setCurrent(std::nullopt);
        }
    });
}

void PortMapper::protocolFailed() {
    if (mapped_) {
        // A renewal went unanswered or was refused: the router has forgotten us; start afresh.
        setCurrent(std::nullopt);
        begin(false);
        return;
    }
    if (protocol_ == Protocol::pcp) {
        attempt(Protocol::natPmp);
    } else if (protocol_ == Protocol::natPmp) {
        attempt(Protocol::upnp);
    } else {
        setCurrent(std::nullopt);
        scheduleRetry();
    }
}

void PortMapper::scheduleRetry() {
    firstPass_ = false;
    timer_.expires_after(settings_.retryAfterFailure);
    timer_.async_wait([this, generation = generation_](boost::system::error_code error) {
        if (!error && generation == generation_ && !stopped_) {
            begin(false);
        }
    });
}

void PortMapper::setCurrent(std::optional<PortMapping> mapping) {
    {
        std::lock_guard lock(mutex_);
        if (current_ == mapping) {
            return;
        }
        current_ = std::move(mapping);
    }
    if (changed_) {
        changed_();
    }
}

std::optional<PortMapping> PortMapper::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void PortMapper::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    ++generation_;
    timer_.cancel();
    expiry_.cancel();
    sendRemoval();
    cancelUpnp();
    boost::system::error_code ignored;
    socket_.close(ignored);
    std::lock_guard lock(mutex_);
    current_.reset();
}

void PortMapper::sendRemoval() {
    if (!mapped_ || !socket_.is_open() || protocol_ == Protocol::upnp) {
        return;
    }
    // Not counted against the budget: a removal is owed to the router.
    boost::system::error_code ignored;
    if (protocol_ == Protocol::pcp) {
        socket_.send(boost::asio::buffer(portmap::pcpMapRequest(localAddress_, settings_.port, 0, nonce_)), 0,
                     ignored);
    } else if (protocol_ == Protocol::natPmp) {
        socket_.send(boost::asio::buffer(portmap::natPmpMapRequest(settings_.port, 0, 0)), 0, ignored);
    }
}

} // namespace quictransport::detail
