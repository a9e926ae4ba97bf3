// What an endpoint answers to short packets of connections it does not know (a restarted
// endpoint's former peers): a stateless reset, always shorter than the packet, to every packet
// long enough to hide one.
#include "TransportTestSupport.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <optional>

namespace quictransport::testing {
namespace {

// A short-header packet of `size` bytes for an 18-byte connection id nobody issued.
std::vector<std::uint8_t> strayShortPacket(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> packet(size, fill);
    packet[0] = 0x40 | (fill & 0x3f);
    return packet;
}

TEST(StatelessReset, EveryShortPacketThatCanHideAResetGetsAShorterOne) {
    auto endpoint = Endpoint::bind(loopbackOptions(1));
    boost::asio::io_context io;
    boost::asio::ip::udp::socket peer(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    timeval limit{10, 0}; // a missing answer fails the test instead of hanging it
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto target = endpoint->boundAddresses().front();

    // trigger size -> reset size; a packet of 21 bytes or fewer cannot hide the smallest reset
    // (5 unpredictable bytes and the 16-byte token) in something shorter, so it gets none: the
    // answer to the packet after it is the first to arrive.
    const struct {
        std::size_t trigger;
        std::optional<std::size_t> reset;
    } cases[] = {{20, std::nullopt}, {21, std::nullopt}, {22, 21}, {30, 29}, {42, 41}, {43, 42}, {1200, 64}};
    std::uint8_t fill = 1;
    for (const auto& c : cases) {
        peer.send_to(boost::asio::buffer(strayShortPacket(c.trigger, fill++)), target);
        if (!c.reset)
            continue;
        std::array<std::uint8_t, 2048> answer{};
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code error;
        const auto length = peer.receive_from(boost::asio::buffer(answer), from, 0, error);
        ASSERT_FALSE(error) << "no answer to a packet of " << c.trigger << " bytes: " << error.message();
        EXPECT_EQ(length, *c.reset) << "answer to a packet of " << c.trigger << " bytes";
        EXPECT_EQ(answer[0] & 0xc0, 0x40) << "a reset looks like a short-header packet";
    }
}

} // namespace
} // namespace quictransport::testing
