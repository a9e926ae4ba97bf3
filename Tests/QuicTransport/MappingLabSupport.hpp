#pragma once

// Pieces of the port mapping lab: the mapper driven by hand in a namespace, and the machines on
// the host's LAN (a gateway's own servers, a rogue) that the tests make answer as they please.
#include "MappingGateway.hpp"
#include "NatLab.hpp"
#include "TcpServing.hpp"

#include "QuicTransport/PortMapping.hpp"
#include "QuicTransport/detail/mapping/PortMapper.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quictransport::testing {

// Not a reserved range: the service refuses to map behind an address it takes for private.
inline constexpr const char* routerPublic = "20.0.0.2";

// Why the mapping lab cannot run on this machine (no namespaces, or no mapping service), if so.
inline std::optional<std::string> mappingLabUnavailable() {
    if (auto reason = NatLab::unavailable()) {
        return reason;
    }
    return MappingGateway::unavailable();
}

// The mapper on its own, driven by hand on an I/O thread inside the host's namespace, so that a
// test can count every change it reports and tell it when the network changed.
class MapperRun {
public:
    static constexpr std::uint16_t port = 45678;

    MapperRun(const std::string& ns, std::chrono::seconds lease, std::size_t requestsPerMinute = 200,
              std::chrono::milliseconds retryAfterFailure = detail::PortMapper::Settings{}.retryAfterFailure)
        : work_(io_.get_executor()) {
        detail::PortMapper::Settings settings;
        settings.port = port;
        settings.lifetime = lease;
        settings.requestsPerMinute = requestsPerMinute;
        settings.retryAfterFailure = retryAfterFailure;
        mapper_ = std::make_unique<detail::PortMapper>(io_, settings, [this] { ++changes_; });
        NatLab::in(ns, [&] { thread_ = std::thread([this] { io_.run(); }); });
        boost::asio::post(io_, [this] { mapper_->start(); });
    }
    ~MapperRun() { close(); }
    MapperRun(const MapperRun&) = delete;
    MapperRun& operator=(const MapperRun&) = delete;

    void networkChanged() {
        boost::asio::post(io_, [this] { mapper_->networkChanged(); });
    }
    void close() {
        if (!mapper_) {
            return;
        }
        boost::asio::post(io_, [this] { mapper_->stop(); });
        work_.reset();
        thread_.join();
        mapper_->finish();
        mapper_.reset();
    }
    std::optional<PortMapping> current() const { return mapper_->current(); }
    int changes() const { return changes_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::atomic<int> changes_{0};
    std::unique_ptr<detail::PortMapper> mapper_;
    std::thread thread_;
};

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds{20}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    return true;
}

inline void inNamespace(const std::string& ns, const std::string& command) {
    if (std::system(("ip netns exec " + ns + " " + command).c_str()) != 0) {
        throw std::runtime_error("lab command failed: " + command);
    }
}

using Bytes = std::vector<std::uint8_t>;

// A UDP datagram sent from an address that is not the sender's own, as anyone on a LAN can.
inline void sendForged(const std::string& ns, const std::string& from, std::uint16_t fromPort,
                       const std::string& to, std::uint16_t toPort, const Bytes& payload, int copies) {
    NatLab::in(ns, [&] {
        const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        ASSERT_GE(raw, 0);
        Bytes packet(28 + payload.size(), 0);
        packet[0] = 0x45; // IPv4, a 20-byte header; the kernel fills in its length and checksum
        packet[8] = 64;
        packet[9] = IPPROTO_UDP;
        const auto source = ::inet_addr(from.c_str());
        const auto destination = ::inet_addr(to.c_str());
        std::memcpy(&packet[12], &source, 4);
        std::memcpy(&packet[16], &destination, 4);
        const auto put16 = [&](std::size_t at, std::size_t value) {
            packet[at] = static_cast<std::uint8_t>(value >> 8);
            packet[at + 1] = static_cast<std::uint8_t>(value);
        };
        put16(20, fromPort);
        put16(22, toPort);
        put16(24, 8 + payload.size()); // and checksum 0: none
        std::copy(payload.begin(), payload.end(), packet.begin() + 28);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = destination;
        for (int i = 0; i < copies; ++i) {
            ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
                     sizeof target);
        }
        ::close(raw);
    });
}

// The local port of the host's socket that talks to the gateway's port 5351.
inline std::uint16_t mapperSocketPort(const std::string& ns) {
    std::uint16_t port = 0;
    NatLab::in(ns, [&] {
        std::ifstream table("/proc/thread-self/net/udp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            std::string remote;
            fields >> slot >> local >> remote;
            // 10.1.0.1:5351 as the kernel writes it.
            if (remote == "0100010A:14E7") {
                port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            }
        }
    });
    return port;
}

inline constexpr const char* wanIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* wanPppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// A service of a gateway's WAN connection device: its type and its control URL.
struct LabService {
    std::string type;
    std::string control;
};

// A gateway's root description whose WAN connection device lists `services` in this order.
inline std::string gatewayDescription(const std::vector<LabService>& services) {
    std::string list;
    for (const auto& service : services) {
        list += "<service><serviceType>" + service.type + "</serviceType><controlURL>" + service.control +
                "</controlURL></service>";
    }
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
           list + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// A gateway's root description whose WAN IP connection service is controlled at `control`.
inline std::string gatewayDescription(const std::string& control) {
    return gatewayDescription(std::vector<LabService>{{wanIpService, control}});
}

// A datagram a LabUdpService took, and a way to answer its sender.
struct LabDatagram {
    Bytes bytes;
    sockaddr_in from;
    int socket;

    void answer(const void* data, std::size_t size) const {
        ::sendto(socket, data, size, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    void answer(const Bytes& reply) const { answer(reply.data(), reply.size()); }
    void answer(std::string_view text) const { answer(text.data(), text.size()); }
};

// A UDP service of the test's own inside namespace `ns`, on `address`:`port`, that hands each
// datagram it takes to `take` on a thread of its own until it is destroyed. With `group`, it
// takes `port` on every address (beside others that do) and joins that multicast group on the
// interface of `address` instead.
class LabUdpService {
public:
    using Take = std::function<void(const LabDatagram& datagram)>;

    LabUdpService(const std::string& ns, const std::string& address, std::uint16_t port, Take take,
                  const char* group = nullptr) {
        NatLab::in(ns, [&] {
            socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            if (group != nullptr) {
                const int yes = 1;
                ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            } else {
                local.sin_addr.s_addr = ::inet_addr(address.c_str());
            }
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("lab UDP service cannot bind port " + std::to_string(port));
            }
            if (group != nullptr) {
                ip_mreq membership{};
                membership.imr_multiaddr.s_addr = ::inet_addr(group);
                membership.imr_interface.s_addr = ::inet_addr(address.c_str());
                if (::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
                    0) {
                    throw std::runtime_error("lab UDP service cannot join " + std::string(group));
                }
            }
        });
        thread_ = std::thread([this, take = std::move(take)] {
            while (!stopping_) {
                pollfd entry{socket_, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0) {
                    continue;
                }
                LabDatagram datagram{Bytes(1500), {}, socket_};
                socklen_t size = sizeof datagram.from;
                const auto got = ::recvfrom(socket_, datagram.bytes.data(), datagram.bytes.size(), 0,
                                            reinterpret_cast<sockaddr*>(&datagram.from), &size);
                if (got <= 0) {
                    continue;
                }
                datagram.bytes.resize(static_cast<std::size_t>(got));
                take(datagram);
            }
        });
    }
    ~LabUdpService() {
        stopping_ = true;
        thread_.join();
        ::close(socket_);
    }
    LabUdpService(const LabUdpService&) = delete;
    LabUdpService& operator=(const LabUdpService&) = delete;

private:
    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

inline Bytes natPmpAddressReply(std::uint32_t epoch, std::array<std::uint8_t, 4> address) {
    return {0,
            128,
            0,
            0,
            static_cast<std::uint8_t>(epoch >> 24),
            static_cast<std::uint8_t>(epoch >> 16),
            static_cast<std::uint8_t>(epoch >> 8),
            static_cast<std::uint8_t>(epoch),
            address[0],
            address[1],
            address[2],
            address[3]};
}

inline Bytes natPmpMapReply(std::uint32_t epoch, std::uint32_t lease) {
    const auto p = MapperRun::port;
    return {0,
            129,
            0,
            0,
            static_cast<std::uint8_t>(epoch >> 24),
            static_cast<std::uint8_t>(epoch >> 16),
            static_cast<std::uint8_t>(epoch >> 8),
            static_cast<std::uint8_t>(epoch),
            static_cast<std::uint8_t>(p >> 8),
            static_cast<std::uint8_t>(p),
            static_cast<std::uint8_t>(p >> 8),
            static_cast<std::uint8_t>(p),
            static_cast<std::uint8_t>(lease >> 24),
            static_cast<std::uint8_t>(lease >> 16),
            static_cast<std::uint8_t>(lease >> 8),
            static_cast<std::uint8_t>(lease)};
}

// A TCP server inside a namespace that takes connections on `port` and answers each with
// `answer` (given the request's first bytes); it counts the connections and the requests that
// were SOAP actions.
class LabHttpServer {
public:
    using Answer =
        std::function<void(int connection, const std::string& request, const std::atomic<bool>& stopping)>;
    LabHttpServer(const std::string& ns, const std::string& address, std::uint16_t port, Answer answer) {
        NatLab::in(ns, [&] {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            local.sin_addr.s_addr = ::inet_addr(address.c_str());
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::listen(listener_, 64) != 0) {
                throw std::runtime_error("lab server cannot listen");
            }
        });
        thread_ = std::thread([this, answer = std::move(answer)] {
            serveEachConnection(listener_, stopping_, [&](int connection) {
                ++connections_;
                std::string request(2048, '\0');
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 2000) > 0) {
                    request.resize(static_cast<std::size_t>(
                        std::max<ssize_t>(::recv(connection, request.data(), request.size(), 0), 0)));
                } else {
                    request.clear();
                }
                if (request.rfind("POST", 0) == 0) {
                    ++posts_;
                }
                answer(connection, request, stopping_);
            });
        });
    }
    ~LabHttpServer() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
            ::close(listener_);
        }
    }
    int connections() const { return connections_; }
    int posts() const { return posts_; }

private:
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> posts_{0};
    std::thread thread_;
};

// Answers SSDP searches on the LAN from namespace `ns` (as `address`), each with `answers` (the
// LOCATIONs), sent from its own address or forged as the gateway's, `delay` after the search.
class SsdpResponder {
public:
    SsdpResponder(const std::string& ns, const std::string& address, std::vector<std::string> locations,
                  std::vector<std::string> forgedLocations = {},
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : ns_(ns),
          service_(
              ns, address, 1900,
              [this, locations = std::move(locations), forged = std::move(forgedLocations),
               delay](const LabDatagram& search) {
                  if (std::string_view(reinterpret_cast<const char*>(search.bytes.data()),
                                       search.bytes.size())
                          .substr(0, 8) != "M-SEARCH") {
                      return;
                  }
                  ++searches_;
                  std::this_thread::sleep_for(delay);
                  const auto answer = [](const std::string& location) {
                      return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                             "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:rogue::"
                             "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\nSERVER: x "
                             "UPnP/1.1 y\r\n"
                             "LOCATION: " +
                             location + "\r\n\r\n";
                  };
                  for (const auto& location : forged) {
                      const auto text = answer(location);
                      sendForged(ns_, "10.1.0.1", 1900, ::inet_ntoa(search.from.sin_addr),
                                 ntohs(search.from.sin_port), Bytes(text.begin(), text.end()), 1);
                  }
                  for (const auto& location : locations) {
                      search.answer(answer(location));
                  }
              },
              "239.255.255.250") {}
    int searches() const { return searches_; }

private:
    std::string ns_;
    std::atomic<int> searches_{0};
    LabUdpService service_; // last: its thread ends before what it touches goes
};

inline std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

} // namespace quictransport::testing
