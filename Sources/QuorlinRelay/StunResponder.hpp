#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>

namespace quorlin::relay {

struct RelayStatistics;

// Answers STUN Binding requests on one UDP socket with the sender's address and port. Answers are
// sent without waiting: one that the socket cannot take at once is dropped, as UDP may.
class StunResponder : public std::enable_shared_from_this<StunResponder> {
public:
    // Binds the socket; throws boost::system::system_error when it cannot.
    StunResponder(const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& at,
        std::shared_ptr<RelayStatistics> statistics);

    std::uint16_t port() const;
    void start();
    void stop();

private:
    void receiveNext();

    boost::asio::ip::udp::socket socket_;
    std::shared_ptr<RelayStatistics> statistics_;
    boost::asio::ip::udp::endpoint sender_;
    // Binding requests are 20 bytes plus attributes; longer datagrams are cut and then refused.
    std::array<std::uint8_t, 2048> buffer_{};
};

} // namespace quorlin::relay
