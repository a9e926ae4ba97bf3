#pragma once

// Loopback stand-ins for peers that misbehave at the UDP level: an attacker that replays real
// client Initial packets and never answers, and a path that can be cut like a phone that died.

#include "QuicTransport/Endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quictransport::testing {

using Datagram = std::vector<std::uint8_t>;

// A UDP socket bound on a loopback address, non-blocking; closed when destroyed.
class RawUdp {
public:
    explicit RawUdp(const std::string& address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("cannot bind a UDP socket on " + address);
        }
    }
    ~RawUdp() { ::close(fd_); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    int fd() const noexcept { return fd_; }
    sockaddr_in local() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return address;
    }
    std::string text() const {
        const auto address = local();
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
    }
    void sendTo(const sockaddr_in& to, const std::uint8_t* data, std::size_t length) const {
        (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // One datagram if one is waiting (or arrives within the wait); empty otherwise.
    bool receive(Datagram& datagram, sockaddr_in& from, int waitMs) const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) <= 0) {
            return false;
        }
        datagram.resize(65'536);
        socklen_t length = sizeof from;
        const auto got =
            ::recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            return false;
        }
        datagram.resize(static_cast<std::size_t>(got));
        return true;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in socketAddress(const boost::asio::ip::udp::endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    return address;
}

// Real client Initial packets, each of a different connection, made by dialling a socket that
// never answers: the library's own dialler (ngtcp2 and GnuTLS) writes them.
inline std::vector<Datagram> captureInitials(std::size_t count, const EndpointId& claimedHost) {
    RawUdp sink;
    EndpointOptions options;
    options.secretKey.assign(32, 0x5a);
    options.alpn = "quorlin/1";
    options.relay = RelayMode::disabled();
    options.bindAddresses = {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    auto dialler = Endpoint::bind(options);
    std::vector<Datagram> initials;
    std::set<Datagram> seenIds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t dialled = 0;
    while (initials.size() < count && std::chrono::steady_clock::now() < deadline) {
        // A few dials ahead of what has been captured; the rest of each attempt is ignored.
        while (dialled < initials.size() + 32 && dialled < count) {
            dialler->asyncConnect(EndpointAddress{claimedHost, std::nullopt, {sink.text()}}, "quorlin/1",
                                  [](auto, auto) {});
            ++dialled;
        }
        Datagram datagram;
        sockaddr_in from{};
        if (!sink.receive(datagram, from, 100) || datagram.size() < 7 || (datagram[0] & 0x80) == 0) {
            continue;
        }
        // Long header: flags, version (4), destination id length, destination id.
        const std::size_t idLength = datagram[5];
        if (datagram.size() < 6 + idLength) {
            continue;
        }
        if (seenIds.emplace(datagram.begin() + 6, datagram.begin() + 6 + static_cast<long>(idLength))
                .second) {
            initials.push_back(std::move(datagram));
        }
    }
    dialler.reset();
    if (initials.size() < count) {
        throw std::runtime_error("could not capture enough Initial packets");
    }
    return initials;
}

// Sends the captured Initials to a target, round robin from several sockets (which never read
// what comes back), at a steady rate until stopped.
class InitialFlood {
public:
    InitialFlood(std::vector<Datagram> initials, const boost::asio::ip::udp::endpoint& target,
                 const std::vector<std::string>& sourceAddresses, std::size_t socketsPerAddress,
                 double packetsPerSecond)
        : initials_(std::move(initials)), target_(socketAddress(target)) {
        for (const auto& address : sourceAddresses) {
            for (std::size_t i = 0; i < socketsPerAddress; ++i) {
                sockets_.push_back(std::make_unique<RawUdp>(address));
            }
        }
        const auto interval = std::chrono::duration<double>(1.0 / packetsPerSecond);
        thread_ = std::thread([this, interval] {
            auto next = std::chrono::steady_clock::now();
            std::size_t index = 0;
            while (!stop_) {
                const auto& initial = initials_[index % initials_.size()];
                sockets_[index % sockets_.size()]->sendTo(target_, initial.data(), initial.size());
                ++index;
                sent_ = index;
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~InitialFlood() {
        stop_ = true;
        thread_.join();
    }
    InitialFlood(const InitialFlood&) = delete;
    InitialFlood& operator=(const InitialFlood&) = delete;

    std::size_t sent() const noexcept { return sent_; }

private:
    std::vector<Datagram> initials_;
    sockaddr_in target_;
    std::vector<std::unique_ptr<RawUdp>> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// A UDP path between one dialler and a host that can be cut: afterwards nothing crosses it in
// either direction, as when a phone loses power.
class CuttablePath {
public:
    explicit CuttablePath(const boost::asio::ip::udp::endpoint& host) : host_(socketAddress(host)) {
        thread_ = std::thread([this] { forward(); });
    }
    ~CuttablePath() {
        stop_ = true;
        thread_.join();
    }
    CuttablePath(const CuttablePath&) = delete;
    CuttablePath& operator=(const CuttablePath&) = delete;

    // The address the dialler dials instead of the host's.
    std::string address() const { return facingDialler_.text(); }
    void cut() { cut_ = true; }

private:
    void forward() {
        Datagram datagram;
        sockaddr_in from{};
        sockaddr_in dialler{};
        bool knowDialler = false;
        while (!stop_) {
            pollfd entries[2] = {{facingDialler_.fd(), POLLIN, 0}, {facingHost_.fd(), POLLIN, 0}};
            if (::poll(entries, 2, 20) <= 0) {
                continue;
            }
            while (facingDialler_.receive(datagram, from, 0)) {
                dialler = from;
                knowDialler = true;
                if (!cut_) {
                    facingHost_.sendTo(host_, datagram.data(), datagram.size());
                }
            }
            while (facingHost_.receive(datagram, from, 0)) {
                if (!cut_ && knowDialler) {
                    facingDialler_.sendTo(dialler, datagram.data(), datagram.size());
                }
            }
        }
    }

    sockaddr_in host_;
    RawUdp facingDialler_;
    RawUdp facingHost_;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace quictransport::testing
