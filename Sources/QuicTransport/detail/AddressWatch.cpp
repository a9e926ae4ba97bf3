#include "QuicTransport/detail/AddressWatch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quictransport::detail {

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
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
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
    // What the notifications say is not needed: the addresses are read afresh when the burst has
    // settled. An overrun (ENOBUFS) means changes were missed, which is a change too.
    for (;;) {
        const ssize_t read = ::recv(socket_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (read == 0) {
            break;
        }
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0 && errno != ENOBUFS) {
            break;
        }
    }
    lastNotice_ = std::chrono::steady_clock::now();
    if (!settling_) {
        settling_ = true;
        settleFrom(lastNotice_);
    }
}

void AddressWatch::settleFrom(std::chrono::steady_clock::time_point notice) {
    settle_.expires_at(notice + settleTime);
    settle_.async_wait([this](const boost::system::error_code& error) {
        if (error) {
            settling_ = false;
            return; // stopped
        }
        if (lastNotice_ + settleTime > std::chrono::steady_clock::now()) {
            settleFrom(lastNotice_); // more came meanwhile: wait for the quiet
            return;
        }
        settling_ = false;
        if (changed_) {
            changed_();
        }
    });
}

} // namespace quictransport::detail
