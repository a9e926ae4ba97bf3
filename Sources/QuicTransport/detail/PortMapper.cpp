// Port mapping by PCP and NAT-PMP, the timing of renewals and the request budget.
#include "QuicTransport/detail/PortMapper.hpp"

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

// Lifetimes travel as 32-bit seconds. Clamping to 1..0x7fffffff keeps a requested lifetime from
// reaching 0, which sendRemoval uses for deletion.
std::uint32_t seconds32(std::chrono::seconds value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value.count(), 1, 0x7fffffff));
}

} // namespace

// Renews at half the granted lifetime but never sooner than 1 s: a 7200 s grant renews after 3600
// s, and a 1 s grant after 1 s rather than 500 ms.
std::chrono::milliseconds renewalDelay(std::chrono::seconds granted) {
    return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(granted) / 2,
                                               std::chrono::seconds{1});
}

RequestBudget::Clock::duration RequestBudget::wait(Clock::time_point now, std::size_t count) {
    const auto window = std::chrono::minutes{1};
    // Sends older than a minute leave the sliding window first.
    while (!sent_.empty() && now - sent_.front() >= window) {
        sent_.pop_front();
    }
    // Capping count at the limit keeps the index computed below inside sent_.
    count = std::min(count, perMinute_);
    // Example: with perMinute_ 3, sends at t0 < t1 < t2 inside the window and count 1, the index
    // is 3 + 1 - 3 - 1 = 0. The wait therefore lasts until t0 leaves the window: t0 + 60 s - now.
    if (sent_.size() + count <= perMinute_) {
        return Clock::duration::zero();
    }
    // The request waits until enough of the earlier ones have left the window.
    return sent_[sent_.size() + count - perMinute_ - 1] + window - now;
}

void RequestBudget::spend(Clock::time_point now, std::size_t count) {
    // One timestamp per message, so a NAT-PMP try uses two slots.
    for (std::size_t i = 0; i < count; ++i) {
        sent_.push_back(now);
    }
}

// Returns the gateway of the first default route (destination and mask all zero) that is both up
// and via a gateway. Returns nullopt if there is no such route or the file cannot be read.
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
        // Lines with fewer than eight fields are skipped.
        if (!(fields >> interface >> destination >> gateway >> flags >> refcount >> use >> metric >> mask)) {
            continue;
        }
        constexpr unsigned long up = 0x1;
        constexpr unsigned long viaGateway = 0x2;
        const auto flagBits = std::stoul(flags, nullptr, 16);
        // Both flag bits must be set: a default route without a gateway has nobody to ask.
        if (destination != "00000000" || mask != "00000000" ||
            (flagBits & (up | viaGateway)) != (up | viaGateway)) {
            continue;
        }
        // The file writes the address in the machine's byte order (little-endian here).
        const auto raw = static_cast<std::uint32_t>(std::stoul(gateway, nullptr, 16));
        // Reverses the four bytes: raw 0x0101A8C0 becomes 0xC0A80101, which is 192.168.1.1.
        const std::uint32_t value =
            (raw & 0xff) << 24 | (raw & 0xff00) << 8 | (raw >> 8 & 0xff00) | raw >> 24;
        const boost::asio::ip::address_v4 address(value);
        if (!address.is_unspecified()) {
            return address;
        }
    }
    return std::nullopt;
}

void PortMapper::start() {
    begin();
}

void PortMapper::begin() {
    // Every handler queued earlier compares its captured generation with this one and returns
    // without acting.
    ++generation_;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    mapped_ = false;
    gateway_ = defaultGateway();
    // Without a gateway, or once stopped, no socket is opened and the mapping is cleared.
    if (!gateway_ || stopped_) {
        setCurrent(std::nullopt);
        return; // no gateway: nothing to ask until the network changes
    }
    // The address the gateway sees requests come from, which PCP names in its request.
    socket_.open(Udp::v4(), ignored);
    // Connecting a UDP socket sends nothing. It makes the kernel pick the route and source
    // address, which the next line reads back.
    socket_.connect(Udp::endpoint(*gateway_, portmap::serverPort), ignored);
    localAddress_ = socket_.local_endpoint(ignored).address();
    // Without a source address no request can be built; no retry is scheduled from here.
    if (ignored) {
        setCurrent(std::nullopt);
        return;
    }
    // A fresh nonce for each begin. PCP replies are matched against it, and renewals go through
    // attempt and keep it.
    gnutls_rnd(GNUTLS_RND_NONCE, nonce_.data(), nonce_.size());
    receive();
    // Protocols are tried in the order PCP, NAT-PMP, UPnP, moving on through protocolFailed.
    attempt(Protocol::pcp);
}

void PortMapper::networkChanged() {
    if (stopped_) {
        return;
    }
    const auto gateway = defaultGateway();
    boost::asio::ip::address local;
    if (gateway) {
        // A throwaway socket learns which source address the kernel would now choose, leaving the
        // live socket alone.
        Udp::socket probe(io_);
        boost::system::error_code ignored;
        probe.open(Udp::v4(), ignored);
        probe.connect(Udp::endpoint(*gateway, portmap::serverPort), ignored);
        local = probe.local_endpoint(ignored).address();
    }
    // With the same gateway and source address the current state stays, and nothing is redone.
    if (gateway == gateway_ && local == localAddress_) {
        return;
    }
    setCurrent(std::nullopt);
    begin();
}

void PortMapper::attempt(Protocol protocol) {
    protocol_ = protocol;
    tries_ = 0;
    // Clears partial NAT-PMP replies, so a renewal needs both answers again.
    pmpAddress_.reset();
    pmpMap_.reset();
    if (protocol == Protocol::upnp) {
        launchUpnp();
        return;
    }
    sendTry();
}

void PortMapper::sendTry() {
    // A NAT-PMP try asks for the external address and for the mapping, so it reserves two budget
    // slots; PCP reserves one.
    const std::size_t count = protocol_ == Protocol::natPmp ? 2 : 1;
    const auto now = RequestBudget::Clock::now();
    // While over budget, the same send is retried after the wait, and tries_ is not advanced.
    if (const auto wait = budget_.wait(now, count); wait > RequestBudget::Clock::duration::zero()) {
        timer_.expires_after(wait);
        timer_.async_wait([this, generation = generation_](boost::system::error_code error) {
            if (!error && generation == generation_ && !stopped_) {
                sendTry();
            }
        });
        return;
    }
    budget_.spend(now, count);
    boost::system::error_code ignored;
    const auto lifetime = seconds32(settings_.lifetime);
    if (protocol_ == Protocol::pcp) {
        socket_.send(
            boost::asio::buffer(portmap::pcpMapRequest(localAddress_, settings_.port, lifetime, nonce_)), 0,
            ignored);
    } else {
        // On a retry, only the replies still missing are asked for again.
        if (!pmpAddress_) {
            socket_.send(boost::asio::buffer(portmap::natPmpAddressRequest()), 0, ignored);
        }
        if (!pmpMap_) {
            socket_.send(
                boost::asio::buffer(portmap::natPmpMapRequest(settings_.port, settings_.port, lifetime)), 0,
                ignored);
        }
    }
    // The first try waits 250 ms and the second 500 ms; the last wait would repeat for any later
    // try.
    timer_.expires_after(tryWaits[std::min<std::size_t>(tries_, tryWaits.size() - 1)]);
    ++tries_;
    timer_.async_wait([this, generation = generation_](boost::system::error_code error) {
        if (!error && generation == generation_ && !stopped_) {
            onTimeout();
        }
    });
}

void PortMapper::onTimeout() {
    // After two unanswered tries the protocol counts as not offered: about 750 ms plus any budget
    // waits.
    if (tries_ < tryWaits.size()) {
        sendTry();
        return;
    }
    protocolFailed();
}

void PortMapper::receive() {
    socket_.async_receive(
        boost::asio::buffer(buffer_),
        [this, generation = generation_](boost::system::error_code error, std::size_t size) {
            // operation_aborted comes from close or cancel. A stale generation means begin has
            // replaced the socket this read belongs to.
            if (error == boost::asio::error::operation_aborted || generation != generation_ || stopped_) {
                return;
            }
            if (error) {
                // The gateway refused (ICMP): nothing listens there for PCP or
                // NAT-PMP. UPnP may still be offered.
                if (protocol_ != Protocol::upnp) {
                    timer_.cancel();
                    protocolFailed();
                }
                // protocolFailed may call begin, which bumps the generation and starts its own
                // read; this check prevents a second read on the new socket.
                if (generation == generation_ && socket_.is_open()) {
                    receive();
                }
                return;
            }
            // buffer_ is shared by every read, so onReply finishes with it before the next receive
            // starts.
            onReply(std::span<const std::uint8_t>(buffer_.data(), size));
            if (generation == generation_ && socket_.is_open()) {
                receive();
            }
        });
}

void PortMapper::onReply(std::span<const std::uint8_t> datagram) {
    if (protocol_ == Protocol::pcp) {
        if (portmap::isNatPmpVersionRefusal(datagram)) {
            timer_.cancel();
            protocolFailed(); // a NAT-PMP server: on to it at once
            return;
        }
        // Replies with another nonce, protocol or internal port are ignored, and the timer keeps
        // running.
        const auto reply = portmap::parsePcpMapReply(datagram);
        if (!reply || reply->nonce != nonce_ || reply->protocol != portmap::udpProtocol ||
            reply->internalPort != settings_.port) {
            return;
        }
        timer_.cancel();
        // A matching reply with an error result, a zero lifetime or no usable IPv4 external
        // endpoint ends PCP.
        if (reply->result != 0 || reply->lifetime == 0 || reply->externalPort == 0 ||
            !reply->externalAddress.is_v4() || reply->externalAddress.is_unspecified()) {
            protocolFailed();
            return;
        }
        granted({Protocol::pcp, Udp::endpoint(reply->externalAddress, reply->externalPort)},
                std::chrono::seconds{reply->lifetime});
        return;
    }
    if (protocol_ != Protocol::natPmp) {
        return;
    }
    // The two NAT-PMP replies arrive separately and in either order. Each fills its own slot, and
    // the grant waits for both.
    if (auto address = portmap::parseNatPmpAddressReply(datagram)) {
        pmpAddress_ = address;
    } else if (auto map = portmap::parseNatPmpMapReply(datagram);
               map && map->internalPort == settings_.port) {
        pmpMap_ = map;
    } else {
        return;
    }
    // An error in either reply fails the protocol at once, even while the other is still pending.
    if ((pmpAddress_ && pmpAddress_->result != 0) || (pmpMap_ && pmpMap_->result != 0)) {
        timer_.cancel();
        protocolFailed();
        return;
    }
    if (!pmpAddress_ || !pmpMap_) {
        return;
    }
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
    setCurrent(mapping);
    const auto protocol = protocol_;
    // The same timer now waits for the renewal, which repeats the request that succeeded.
    timer_.expires_after(renewalDelay(lifetime));
    timer_.async_wait([this, protocol, generation = generation_](boost::system::error_code error) {
        if (!error && generation == generation_ && !stopped_) {
            attempt(protocol); // the renewal: the same request again
        }
    });
}

void PortMapper::protocolFailed() {
    // mapped_ stays true through renewals, which is how a failed renewal is told apart from a
    // first attempt.
    if (mapped_) {
        // A renewal went unanswered or was refused: the router has forgotten us; start afresh.
        setCurrent(std::nullopt);
        begin();
        return;
    }
    // The fallback order is PCP, then NAT-PMP, then UPnP. When UPnP fails too, the mapper waits
    // retryAfterFailure and starts over from begin.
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
    timer_.expires_after(settings_.retryAfterFailure);
    timer_.async_wait([this, generation = generation_](boost::system::error_code error) {
        if (!error && generation == generation_ && !stopped_) {
            begin();
        }
    });
}

// Only real changes are published, and the callback runs after the lock is released.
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
    // With generation_ bumped and stopped_ set, every outstanding handler returns without acting.
    ++generation_;
    timer_.cancel();
    // The removal is sent before the socket closes, because it goes out through that socket.
    sendRemoval();
    boost::system::error_code ignored;
    socket_.close(ignored);
    // current_ is cleared here without calling changed_.
    std::lock_guard lock(mutex_);
    current_.reset();
}

void PortMapper::sendRemoval() {
    // Nothing is sent if no grant was received. Only PCP and NAT-PMP mappings get a removal from
    // here.
    if (!mapped_ || !socket_.is_open()) {
        return;
    }
    // Not counted against the budget: a removal is owed to the router.
    boost::system::error_code ignored;
    if (protocol_ == Protocol::pcp) {
        // The same request with lifetime 0 and the same nonce.
        socket_.send(boost::asio::buffer(portmap::pcpMapRequest(localAddress_, settings_.port, 0, nonce_)), 0,
                     ignored);
    } else if (protocol_ == Protocol::natPmp) {
        // NAT-PMP deletion: suggested external port 0 and lifetime 0.
        socket_.send(boost::asio::buffer(portmap::natPmpMapRequest(settings_.port, 0, 0)), 0, ignored);
    }
}

} // namespace quictransport::detail
