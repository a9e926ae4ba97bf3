#include "QuicTransport/detail/AddressWatch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quictransport::detail {
namespace {

// Whether a batch of rtnetlink messages tells of anything the watch reports: an address or link
// change, or a default route coming, going or being replaced (other routes come and go with every
// address and say nothing new).
bool tellsOfChange(const std::uint8_t* data, std::size_t length) noexcept {
    std::size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) {
            break;
        }
        switch (header.nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWLINK:
        case RTM_DELLINK:
            return true;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
                rtmsg route{};
                std::memcpy(&route, data + offset + NLMSG_HDRLEN, sizeof route);
                if (route.rtm_dst_len == 0 && route.rtm_type == RTN_UNICAST) {
                    return true;
                }
            }
            break;
        default:
            break;
        }
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), length - offset);
    }
    return false;
}

} // namespace

AddressWatch::AddressWatch(boost::asio::io_context& io, std::function<void()> changed)
    : socket_(io), settle_(io), changed_(std::move(changed)) {}

AddressWatch::~AddressWatch() {
    stop();
}

bool AddressWatch::start() {
    if (socket_.is_open()) {
        return true;
    }
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    boost::system::error_code error;
    socket_.assign(fd, error);
    if (error) {
        ::close(fd);
        return false;
    }
    waitReadable();
    return true;
}

void AddressWatch::stop() {
    boost::system::error_code ignored;
    settle_.cancel();
    socket_.close(ignored);
    settling_ = false;
}

void AddressWatch::waitReadable() {
    socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this](const boost::system::error_code& error) {
                           if (error) {
                               return; // stopped
                           }
                           drain();
                           waitReadable();
                       });
}

void AddressWatch::drain() {
    // What the notifications say beyond their kind is not needed: the addresses are read afresh
    // when the burst has settled. An overrun (ENOBUFS) means changes were missed, which is a
    // change too.
    bool noticed = false;
    for (;;) {
        const ssize_t read = ::recv(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (read == 0) {
            break;
        }
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0 && errno == ENOBUFS) {
            noticed = true;
            continue;
        }
        if (read < 0) {
            break;
        }
        noticed = noticed || tellsOfChange(buffer_.data(), static_cast<std::size_t>(read));
    }
    if (!noticed) {
        return;
    }
    lastNotice_ = std::chrono::steady_clock::now();
    if (!settling_) {
        settling_ = true;
        burstStart_ = lastNotice_;
        arm();
    }
}

void AddressWatch::arm() {
    settle_.expires_at(std::min(lastNotice_ + settleTime, burstStart_ + longestSettle));
    settle_.async_wait([this](const boost::system::error_code& error) {
        if (error || !socket_.is_open()) {
            return; // stopped
        }
        const auto now = std::chrono::steady_clock::now();
        if (lastNotice_ + settleTime <= now) {
            settling_ = false;
            report();
            return;
        }
        // More came meanwhile. A flood that never pauses is reported all the same now and then,
        // so what it did so far is known; the watch goes on waiting for the quiet.
        if (burstStart_ + longestSettle <= now) {
            burstStart_ = now;
            arm();
            report();
            return;
        }
        arm();
    });
}

void AddressWatch::report() {
    if (changed_) {
        changed_();
    }
}

} // namespace quictransport::detail
