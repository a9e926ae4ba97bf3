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

// A UDP socket on a loopback address that gives up waiting for an answer after ten seconds, so
// that a missing answer fails the test instead of hanging it.
struct Peer {
    explicit Peer(boost::asio::io_context& io, const char* address = "127.0.0.1")
        : socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0)) {
        timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    // The answer to one packet, or nothing when none came in time.
    std::optional<std::vector<std::uint8_t>> answer() {
        // Straight from the socket: Asio's own receive waits again when the time limit passes.
        std::array<std::uint8_t, 2048> buffer{};
        const auto length = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        if (length < 0)
            return std::nullopt;
        return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length);
    }

    // The token of the reset that answers a stray packet for the id filled with `fill`.
    std::optional<std::vector<std::uint8_t>> resetToken(const boost::asio::ip::udp::endpoint& target,
                                                        std::uint8_t fill) {
        socket.send_to(boost::asio::buffer(strayShortPacket(43, fill)), target);
        auto reset = answer();
        if (!reset || reset->size() < 16)
            return std::nullopt;
        return std::vector<std::uint8_t>(reset->end() - 16, reset->end());
    }

    boost::asio::ip::udp::socket socket;
};

TEST(StatelessReset, EveryShortPacketThatCanHideAResetGetsAShorterOne) {
    auto endpoint = Endpoint::bind(loopbackOptions(1));
    boost::asio::io_context io;
    Peer peer(io);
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
        peer.socket.send_to(boost::asio::buffer(strayShortPacket(c.trigger, fill++)), target);
        if (!c.reset)
            continue;
        const auto answer = peer.answer();
        ASSERT_TRUE(answer.has_value()) << "no answer to a packet of " << c.trigger << " bytes";
        EXPECT_EQ(answer->size(), *c.reset) << "answer to a packet of " << c.trigger << " bytes";
        EXPECT_EQ(answer->front() & 0xc0, 0x40) << "a reset looks like a short-header packet";
    }
}

// Two endpoints with one key (an old instance beside a new one, the ends of a relay hand-off)
// must not be able to end each other's connections, while a restart on the same port still ends
// its former peers' ones: the token belongs to the key and the port.
TEST(StatelessReset, TheTokenForAConnectionIdBelongsToTheKeyAndThePort) {
    boost::asio::io_context io;
    Peer peer(io);
    auto first = Endpoint::bind(loopbackOptions(1));
    const auto at = first->boundAddresses().front();
    const auto before = peer.resetToken(at, 7);
    ASSERT_TRUE(before.has_value());

    const struct {
        const char* name;
        bool samePort;
        bool sameToken;
    } cases[] = {{"another endpoint with the key on another port", false, false},
                 {"the endpoint restarted on its port", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = loopbackOptions(1);
        if (c.samePort) {
            first->close();
            first.reset();
            options.bindAddresses = {at};
        }
        auto other = Endpoint::bind(options);
        const auto token = peer.resetToken(other->boundAddresses().front(), 7);
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(*token == *before, c.sameToken);
    }
}

// Answers to stray packets are rationed per source: one source that floods the endpoint spends
// its own share, and another (a restarted host's real peer) still gets its reset.
TEST(StatelessReset, ASourceThatFloodsSpendsOnlyItsOwnShareOfTheResets) {
    auto endpoint = Endpoint::bind(loopbackOptions(1));
    const auto target = endpoint->boundAddresses().front();
    boost::asio::io_context io;
    Peer flooder(io, "127.0.0.1");
    Peer peer(io, "127.0.0.2");

    constexpr int flood = 200; // well past what the whole endpoint once answered in a second
    for (int i = 0; i < flood; ++i)
        flooder.socket.send_to(boost::asio::buffer(strayShortPacket(43, static_cast<std::uint8_t>(i))),
                               target);
    peer.socket.send_to(boost::asio::buffer(strayShortPacket(43, 0xee)), target);
    const auto answer = peer.answer();
    ASSERT_TRUE(answer.has_value()) << "the second source got no reset after the flood";
    EXPECT_EQ(answer->size(), 42u);

    // The flooder got some answers, not one for each packet.
    timeval brief{0, 200'000};
    ::setsockopt(flooder.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    int answered = 0;
    while (flooder.answer())
        ++answered;
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, flood);
}

} // namespace
} // namespace quictransport::testing
