#pragma once

#include "QuicTransport/detail/SocketAddress.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace quictransport::detail {

// A UDP socket that moves datagrams in batches: GRO trains and recvmmsg on the way in, GSO
// trains (or sendmmsg where the kernel refuses GSO) on the way out. On a wildcard bind it learns
// each datagram's destination address and answers from that same address.
class UdpSocket {
public:
    using DatagramHandler =
        std::function<void(UdpSocket&, const UdpEndpoint& local, const UdpEndpoint& remote,
                           std::span<const std::uint8_t> datagram)>;

    // Throws system_error when the address cannot be bound.
    UdpSocket(boost::asio::io_context& io, const UdpEndpoint& bindAddress);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    const UdpEndpoint& localEndpoint() const noexcept { return local_; }
    bool isWildcard() const noexcept { return local_.address().is_unspecified(); }
    bool isV6() const noexcept { return local_.address().is_v6(); }

    // Starts reading. onBatchEnd runs after every burst of datagrams, so the receiver can answer
    // once per burst instead of once per datagram.
    void start(DatagramHandler onDatagram, std::function<void()> onBatchEnd);

    // Sends datagrams of segmentSize bytes laid back to back in data (the last may be shorter),
    // all from local to remote. What the kernel cannot take now waits in a bounded backlog.
    void send(const UdpEndpoint& local, const UdpEndpoint& remote, std::span<const std::uint8_t> data,
              std::size_t segmentSize);
    bool blocked() const noexcept { return !backlog_.empty(); }
    // Runs the callback once the backlog has drained.
    void whenWritable(std::function<void()> callback);

    // Reads what has already arrived, now, instead of when the read handler next runs.
    void readArrived();

    void close();

    // GSO puts at most this many datagrams into one send.
    static constexpr std::size_t maxSegments = 64;
    // Largest UDP payload of one GSO send over IPv4.
    static constexpr std::size_t maxGsoBytes = 65'507;

private:
    struct Pending {
        UdpEndpoint local;
        UdpEndpoint remote;
        std::vector<std::uint8_t> data;
        std::size_t segmentSize;
    };

    void armRead();
    void readBurst();
    void processMessage(std::size_t index);
    std::size_t sendNow(const UdpEndpoint& local, const UdpEndpoint& remote,
                        std::span<const std::uint8_t> data, std::size_t segmentSize);
    std::size_t sendSegments(const UdpEndpoint& local, const UdpEndpoint& remote,
                             std::span<const std::uint8_t> data, std::size_t segmentSize);
    std::size_t addSourceAddress(const UdpEndpoint& local, unsigned char* control, std::size_t offset) const;
    void armWrite();
    void drainBacklog();

    static constexpr std::size_t readBatch = 16;
    static constexpr std::size_t readBufferSize = 65'536; // one GRO train at most
    static constexpr std::size_t controlSize = 128;
    static constexpr std::size_t maxBacklogBytes = 4 * 1024 * 1024;

    boost::asio::ip::udp::socket socket_;
    UdpEndpoint local_;
    bool gso_ = false;
    bool reading_ = false;
    bool waitingWrite_ = false;
    DatagramHandler onDatagram_;
    std::function<void()> onBatchEnd_;

    std::unique_ptr<std::uint8_t[]> readBuffers_;
    std::array<struct mmsghdr, readBatch> readMessages_{};
    std::array<struct iovec, readBatch> readVectors_{};
    std::array<struct sockaddr_storage, readBatch> readNames_{};
    struct alignas(struct cmsghdr) Control {
        unsigned char bytes[controlSize];
    };
    std::array<Control, readBatch> readControls_{};

    std::deque<Pending> backlog_;
    std::size_t backlogBytes_ = 0;
    std::vector<std::function<void()>> writableWaiters_;
};

} // namespace quictransport::detail
