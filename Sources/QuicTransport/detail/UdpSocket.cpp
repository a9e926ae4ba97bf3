/*
 * Sends and receives batched UDP datagrams for the transport. The constructor sets the socket
 * options; it also probes whether the kernel accepts GSO and records the result in gso_. Reads run
 * as async_wait, then readBurst, then recvmmsg, then processMessage, which splits GRO trains and
 * picks out the destination address before each datagram reaches onDatagram_. Sends try sendNow
 * (one GSO sendmsg) or sendSegments (sendmmsg) at once, and queue any unsent tail in backlog_;
 * drainBacklog then runs whenever the socket is writable. Any callback may close the socket, so
 * every loop that calls one checks is_open before going on.
 */
#include "QuicTransport/detail/UdpSocket.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Used only where the system headers lack these option names; setsockopt on them simply fails if
// the kernel does not know them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quictransport::detail {
namespace {

// These are requests: the kernel caps the plain SO_RCVBUF/SO_SNDBUF values unless the forced
// option succeeds.
constexpr int receiveBufferBytes = 8 * 1024 * 1024;
constexpr int sendBufferBytes = 4 * 1024 * 1024;

void setIntOption(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Asks for large socket buffers so a burst at full speed is not dropped by the kernel;
// the forced variant only works with CAP_NET_ADMIN and silently falls back to the capped one.
void setBufferSize(int fd, int forced, int capped, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
        setIntOption(fd, SOL_SOCKET, capped, bytes);
    }
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

// One allocation of readBatch * readBufferSize bytes (16 * 65536 = 1 MiB), sliced so that each
// recvmmsg slot has its own 64 KiB region.
UdpSocket::UdpSocket(boost::asio::io_context& io, const UdpEndpoint& bindAddress)
    : socket_(io), readBuffers_(new std::uint8_t[readBatch * readBufferSize]) {
    socket_.open(bindAddress.protocol());
    const int fd = socket_.native_handle();
    if (bindAddress.address().is_v6()) {
        // Keeps an IPv6 socket from also taking IPv4-mapped traffic.
        socket_.set_option(boost::asio::ip::v6_only(true));
    }
    socket_.non_blocking(true);
    setBufferSize(fd, SO_RCVBUFFORCE, SO_RCVBUF, receiveBufferBytes);
    setBufferSize(fd, SO_SNDBUFFORCE, SO_SNDBUF, sendBufferBytes);
    // Datagrams leave with "don't fragment" set, so path MTU probes learn the real limit.
    if (bindAddress.address().is_v6()) {
        setIntOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
    } else {
        setIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    }
    // Failure is ignored: without GRO no size message arrives, and each read holds one datagram.
    setIntOption(fd, SOL_UDP, UDP_GRO, 1);
    int zero = 0;
    // Setting a segment size of zero changes nothing and serves as a test: success means the
    // kernel knows UDP_SEGMENT, so sendNow may use GSO.
    gso_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
    // Destination-address messages are needed only on a wildcard bind, where processMessage reads
    // them and addSourceAddress echoes them back.
    if (bindAddress.address().is_unspecified()) {
        if (bindAddress.address().is_v6()) {
            setIntOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        } else {
            setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
        }
    }
    socket_.bind(bindAddress);
    // Read back after bind so that a port of 0 becomes the port the kernel chose.
    local_ = socket_.local_endpoint();
}

UdpSocket::~UdpSocket() = default;

void UdpSocket::start(DatagramHandler onDatagram, std::function<void()> onBatchEnd) {
    onDatagram_ = std::move(onDatagram);
    onBatchEnd_ = std::move(onBatchEnd);
    armRead();
}

void UdpSocket::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    // Queued data and pending whenWritable callbacks are dropped; the callbacks never run.
    backlog_.clear();
    backlogBytes_ = 0;
    writableWaiters_.clear();
}

void UdpSocket::readArrived() {
    if (socket_.is_open()) {
        readBurst();
    }
}

void UdpSocket::armRead() {
    // reading_ keeps at most one read wait outstanding.
    if (reading_ || !socket_.is_open()) {
        return;
    }
    reading_ = true;
    socket_.async_wait(boost::asio::socket_base::wait_read, [this](const boost::system::error_code& ec) {
        reading_ = false;
        if (ec || !socket_.is_open()) {
            return;
        }
        readBurst();
        armRead();
    });
}

void UdpSocket::readBurst() {
    // A few full batches at most, so a flood on one socket cannot starve timers and other work.
    constexpr int maxRounds = 8;
    const int fd = socket_.native_handle();
    for (int round = 0; round < maxRounds; ++round) {
        // Headers are rebuilt on every round because recvmmsg overwrites msg_namelen,
        // msg_controllen and msg_flags.
        for (std::size_t i = 0; i < readBatch; ++i) {
            readVectors_[i] = {readBuffers_.get() + i * readBufferSize, readBufferSize};
            auto& header = readMessages_[i].msg_hdr;
            header = {};
            header.msg_name = &readNames_[i];
            header.msg_namelen = sizeof readNames_[i];
            header.msg_iov = &readVectors_[i];
            header.msg_iovlen = 1;
            header.msg_control = readControls_[i].bytes;
            header.msg_controllen = controlSize;
        }
        const int received = ::recvmmsg(fd, readMessages_.data(), readBatch, MSG_DONTWAIT, nullptr);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN, or any other error, ends the burst; onBatchEnd_ still runs.
            break;
        }
        for (int i = 0; i < received; ++i) {
            processMessage(static_cast<std::size_t>(i));
            // A handler closed the socket: return at once, skipping the remaining messages and
            // onBatchEnd_.
            if (!socket_.is_open()) {
                return;
            }
        }
        // A short batch means the queue is empty. A full one loops again, so one burst reads at
        // most 8 * 16 = 128 messages.
        if (static_cast<std::size_t>(received) < readBatch) {
            break;
        }
    }
    if (onBatchEnd_) {
        onBatchEnd_();
    }
}

void UdpSocket::processMessage(std::size_t index) {
    auto& header = readMessages_[index].msg_hdr;
    const std::size_t length = readMessages_[index].msg_len;
    // Truncated or empty reads are dropped whole.
    if ((header.msg_flags & MSG_TRUNC) != 0 || length == 0) {
        return;
    }
    // Without a GRO message the whole read is one datagram. With a size of 1200, a 3000-byte read
    // is delivered as 1200, 1200 and 600 bytes.
    std::size_t segment = length;
    UdpEndpoint local = local_;
    for (auto* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cmsg), sizeof size);
            if (size > 0) {
                segment = static_cast<std::size_t>(size);
            }
        } else if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
            local = UdpEndpoint(boost::asio::ip::address_v4(bytes), local_.port());
        } else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
            boost::asio::ip::address_v6 address(bytes);
            // A link-local address needs its interface index, so the reply leaves through the same
            // interface.
            if (address.is_link_local()) {
                address.scope_id(info.ipi6_ifindex);
            }
            local = UdpEndpoint(address, local_.port());
        }
    }
    UdpEndpoint remote;
    // A sender address larger than UdpEndpoint can hold is dropped.
    if (header.msg_namelen > remote.capacity()) {
        return;
    }
    std::memcpy(remote.data(), header.msg_name, header.msg_namelen);
    remote.resize(header.msg_namelen);

    const std::uint8_t* data = static_cast<const std::uint8_t*>(readVectors_[index].iov_base);
    for (std::size_t offset = 0; offset < length; offset += segment) {
        onDatagram_(*this, local, remote, {data + offset, std::min(segment, length - offset)});
        if (!socket_.is_open()) {
            return;
        }
    }
}

// Appends one source-address message at offset and returns the new offset. It returns offset
// unchanged when the bind is not a wildcard or local is unspecified, so callers then pass no
// source address.
std::size_t UdpSocket::addSourceAddress(const UdpEndpoint& local, unsigned char* control,
                                        std::size_t offset) const {
    if (!isWildcard() || local.address().is_unspecified()) {
        return offset;
    }
    auto* cmsg = reinterpret_cast<struct cmsghdr*>(control + offset);
    if (local.address().is_v4()) {
        in_pktinfo info{};
        const auto bytes = local.address().to_v4().to_bytes();
        // ipi_spec_dst chooses the source address; ipi_ifindex stays 0, so the route picks the
        // interface.
        std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
        cmsg->cmsg_level = IPPROTO_IP;
        cmsg->cmsg_type = IP_PKTINFO;
        cmsg->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
        return offset + CMSG_SPACE(sizeof info);
    }
    in6_pktinfo info{};
    const auto address = local.address().to_v6();
    const auto bytes = address.to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    info.ipi6_ifindex = address.scope_id();
    cmsg->cmsg_level = IPPROTO_IPV6;
    cmsg->cmsg_type = IPV6_PKTINFO;
    cmsg->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
    return offset + CMSG_SPACE(sizeof info);
}

void UdpSocket::send(const UdpEndpoint& local, const UdpEndpoint& remote, std::span<const std::uint8_t> data,
                     std::size_t segmentSize) {
    if (!socket_.is_open() || data.empty()) {
        return;
    }
    // Sends directly only when nothing is queued, so new data never overtakes the backlog.
    if (backlog_.empty()) {
        const std::size_t left = sendNow(local, remote, data, segmentSize);
        if (left == 0) {
            return;
        }
        // sendNow counts unsent bytes from the end, so the unsent part is the tail.
        data = data.subspan(data.size() - left);
    }
    // UDP may lose datagrams anyway; past the bound the newest are dropped and QUIC resends them.
    if (backlogBytes_ + data.size() > maxBacklogBytes) {
        return;
    }
    backlog_.push_back({local, remote, {data.begin(), data.end()}, segmentSize});
    backlogBytes_ += data.size();
    armWrite();
}

std::size_t UdpSocket::sendNow(const UdpEndpoint& local, const UdpEndpoint& remote,
                               std::span<const std::uint8_t> data, std::size_t segmentSize) {
    // GSO is used only when data holds more than one segment.
    if (gso_ && data.size() > segmentSize) {
        Control control{};
        std::size_t used = addSourceAddress(local, control.bytes, 0);
        auto* cmsg = reinterpret_cast<struct cmsghdr*>(control.bytes + used);
        // The UDP_SEGMENT option carries a 16-bit size.
        const auto segment = static_cast<std::uint16_t>(segmentSize);
        cmsg->cmsg_level = SOL_UDP;
        cmsg->cmsg_type = UDP_SEGMENT;
        cmsg->cmsg_len = CMSG_LEN(sizeof segment);
        std::memcpy(CMSG_DATA(cmsg), &segment, sizeof segment);
        used += CMSG_SPACE(sizeof segment);

        struct iovec vector {
            const_cast<std::uint8_t*>(data.data()), data.size()
        };
        struct msghdr header {};
        header.msg_name = const_cast<struct sockaddr*>(remote.data());
        header.msg_namelen = static_cast<socklen_t>(remote.size());
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control.bytes;
        header.msg_controllen = used;
        for (;;) {
            if (::sendmsg(socket_.native_handle(), &header, 0) >= 0) {
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                // Nothing was taken, so the whole buffer counts as unsent.
                return data.size();
            }
            if (errno == EIO || errno == EINVAL) {
                // The device cannot segment (no checksum offload): send one datagram per call from now on.
                gso_ = false;
                break;
            }
            // Any other error drops the whole train and reports it as sent.
            return 0;
        }
    }
    // Reached without GSO, for a single segment, or right after GSO was just turned off.
    return sendSegments(local, remote, data, segmentSize);
}

std::size_t UdpSocket::sendSegments(const UdpEndpoint& local, const UdpEndpoint& remote,
                                    std::span<const std::uint8_t> data, std::size_t segmentSize) {
    Control control{};
    const std::size_t used = addSourceAddress(local, control.bytes, 0);
    std::array<struct mmsghdr, maxSegments> messages{};
    std::array<struct iovec, maxSegments> vectors{};
    std::size_t count = 0;
    // The loop stops after maxSegments datagrams, whatever is left in data.
    for (std::size_t offset = 0; offset < data.size() && count < maxSegments;
         offset += segmentSize, ++count) {
        vectors[count] = {const_cast<std::uint8_t*>(data.data() + offset),
                          std::min(segmentSize, data.size() - offset)};
        auto& header = messages[count].msg_hdr;
        header.msg_name = const_cast<struct sockaddr*>(remote.data());
        header.msg_namelen = static_cast<socklen_t>(remote.size());
        header.msg_iov = &vectors[count];
        header.msg_iovlen = 1;
        // The message carries control data only when addSourceAddress wrote some.
        header.msg_control = used != 0 ? control.bytes : nullptr;
        header.msg_controllen = used;
    }
    std::size_t sent = 0;
    while (sent < count) {
        const int result = ::sendmmsg(socket_.native_handle(), messages.data() + sent,
                                      static_cast<unsigned>(count - sent), 0);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result < 0 && wouldBlock(errno)) {
            // The unsent part starts at the first unsent datagram. With 3000 bytes in 1200-byte
            // segments and one datagram sent, 1800 bytes are left; min stops the result from going
            // below zero.
            return data.size() - std::min(data.size(), sent * segmentSize);
        }
        // A zero result or another error skips that one datagram so the loop cannot spin.
        ++sent; // this datagram cannot be sent at all; the rest still can
    }
    return 0;
}

void UdpSocket::armWrite() {
    // waitingWrite_ keeps at most one write wait outstanding.
    if (waitingWrite_ || !socket_.is_open()) {
        return;
    }
    waitingWrite_ = true;
    socket_.async_wait(boost::asio::socket_base::wait_write, [this](const boost::system::error_code& ec) {
        waitingWrite_ = false;
        if (ec || !socket_.is_open()) {
            return;
        }
        drainBacklog();
    });
}

void UdpSocket::drainBacklog() {
    while (!backlog_.empty()) {
        auto& front = backlog_.front();
        const std::size_t left = sendNow(front.local, front.remote, front.data, front.segmentSize);
        if (left != 0) {
            // done is always a whole number of segments, so the remaining data still starts on a
            // datagram boundary.
            const std::size_t done = front.data.size() - left;
            front.data.erase(front.data.begin(), front.data.begin() + static_cast<std::ptrdiff_t>(done));
            backlogBytes_ -= done;
            armWrite();
            return;
        }
        backlogBytes_ -= front.data.size();
        backlog_.pop_front();
    }
    // Callbacks are moved out first, because one may call whenWritable or send and so change
    // writableWaiters_ during the loop.
    auto waiters = std::move(writableWaiters_);
    writableWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter();
    }
}

void UdpSocket::whenWritable(std::function<void()> callback) {
    // With nothing queued, the callback runs at once, inside this call.
    if (backlog_.empty()) {
        callback();
        return;
    }
    writableWaiters_.push_back(std::move(callback));
}

} // namespace quictransport::detail
