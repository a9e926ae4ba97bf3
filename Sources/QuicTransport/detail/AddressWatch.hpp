#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quictransport::detail {

// Tells, on the endpoint's I/O thread, when the machine's interface addresses or its way out may
// have changed: an address added or removed, a link going up or down, a default route replaced.
// It listens to the kernel's routing notifications (rtnetlink) and costs nothing while nothing
// changes. A burst of notifications (a network that comes up brings several) is reported once,
// after it has settled; one that never settles is still reported every `longestSettle`.
class AddressWatch {
public:
    AddressWatch(boost::asio::io_context& io, std::function<void()> changed);
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    // Starts listening; false when the notifications cannot be had here (nothing will be told).
    bool start();
    void stop();
    bool running() const noexcept { return socket_.is_open(); }

    // How long a burst of notifications must have been quiet before it is reported.
    static constexpr std::chrono::milliseconds settleTime{150};
    // The longest a burst goes unreported while notifications keep coming.
    static constexpr std::chrono::milliseconds longestSettle{2000};

private:
    void waitReadable();
    void drain();
    void arm();
    void report();

    boost::asio::posix::stream_descriptor socket_;
    boost::asio::steady_timer settle_;
    std::function<void()> changed_;
    bool settling_ = false;
    std::chrono::steady_clock::time_point burstStart_{};
    std::chrono::steady_clock::time_point lastNotice_{};
    std::array<std::uint8_t, 16384> buffer_{};
};

} // namespace quictransport::detail
