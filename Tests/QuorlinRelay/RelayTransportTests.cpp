// The relay over TLS with a certificate made for the test, and its STUN responder over UDP.

#include "QuorlinRelay/Protocol/StunMessage.hpp"
#include "RelayTestClient.hpp"
#include "RunningRelay.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorlin::relay::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Makes a self-signed certificate and key for "localhost" in a fresh temporary folder by running
// openssl, and deletes the whole folder on destruction; construction throws std::runtime_error
// when openssl fails, so a test never starts a relay without both files.
struct TestCertificate {
    fs::path folder;
    fs::path certificate;
    fs::path key;

    TestCertificate() {
        char pattern[] = "/tmp/quorlin-relay-tls-XXXXXX";
        folder = ::mkdtemp(pattern);
        certificate = folder / "cert.pem";
        key = folder / "key.pem";
        // An EC P-256 key without a passphrase (-nodes), valid one day; the subjectAltName is what
        // the client checks for "localhost", and openssl's own output is discarded so only its
        // exit status counts.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                    " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
            key.string() + " -out " + certificate.string() + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl could not make a test certificate");
    }
    ~TestCertificate() { fs::remove_all(folder); }
};

// Both endpoints present the relay's token over TLS; alice then sends to bob's endpoint id, and
// bob must see alice's id as the source and the payload byte for byte.
TEST(RelayTransportTest, ForwardsOverTls) {
    const TestCertificate tls;
    RelaySettings settings;
    settings.tlsCertificateFile = tls.certificate.string();
    settings.tlsKeyFile = tls.key.string();
    settings.token = "tls-token";
    RunningRelay relay(settings);

    // Each client trusts exactly the generated certificate, so the handshake succeeds only against
    // this relay's key.
    RelayTestClient alice(relay.port(), RelayTestClient::Options::tls(tls.certificate.string()));
    RelayTestClient bob(relay.port(), RelayTestClient::Options::tls(tls.certificate.string()));
    alice.authenticate(endpointKey(1), "tls-token");
    bob.authenticate(endpointKey(2), "tls-token");
    const Bytes payload{0xc0, 0, 0, 0, 1, 2, 3};
    alice.send(endpointIdOf(2), payload);
    Bytes storage;
    const auto received = bob.receive(storage);
    EXPECT_EQ(received.source, endpointIdOf(1));
    EXPECT_EQ(Bytes(received.payload.begin(), received.payload.end()), payload);

    // A plain client gets nowhere with a TLS relay.
    EXPECT_THROW(RelayTestClient plain(relay.port()), boost::system::system_error);
}

// Certificate paths that do not exist must make RunningRelay's constructor throw, while it builds
// and starts the server and before any client connects.
TEST(RelayTransportTest, AMissingCertificateFailsAtStart) {
    RelaySettings settings;
    settings.tlsCertificateFile = "/nonexistent/cert.pem";
    settings.tlsKeyFile = "/nonexistent/key.pem";
    EXPECT_THROW(RunningRelay relay(settings), std::runtime_error);
}

// Two datagrams that are not binding requests go first, one with a spoiled cookie and one plain
// text; if either were answered, the first reply read here would not carry id, and the answer
// count checked at the end would exceed one.
TEST(RelayTransportTest, StunBindingRequestsLearnTheirAddressAndJunkIsIgnored) {
    RunningRelay relay;
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint stun(asio::ip::make_address("127.0.0.1"), relay.stunPort());

    const StunMessage::TransactionId junkId{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    auto junk = StunMessage::encodeBindingRequest(junkId);
    // Byte 4 is the first byte of the magic cookie, after the two-byte type and the two-byte
    // length.
    junk[4] ^= 0xff; // not the magic cookie
    socket.send_to(asio::buffer(junk), stun);
    socket.send_to(asio::buffer(std::string("hello")), stun);

    const StunMessage::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    socket.send_to(asio::buffer(StunMessage::encodeBindingRequest(id)), stun);
    std::array<std::uint8_t, 512> buffer{};
    asio::ip::udp::endpoint from;
    const auto size = socket.receive_from(asio::buffer(buffer), from);
    EXPECT_EQ(from, stun);
    const auto response = StunMessage::decodeBindingResponse(std::span(buffer.data(), size));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->transactionId, id);
    // The mapped address is the client socket's own loopback address and port, as the relay saw
    // the datagram arrive.
    EXPECT_EQ(response->mappedAddress, StunAddress::ipv4({127, 0, 0, 1}, socket.local_endpoint().port()));
    // The relay counts an answer once sent, which may be just after it arrived here.
    EXPECT_TRUE(RunningRelay::eventually([&] { return relay.statistics().stunAnswers.load() == 1; }));
}

} // namespace
} // namespace quorlin::relay::testing
