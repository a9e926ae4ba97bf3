#include "RelayTestClient.hpp"

#include "QuorlinRelay/Protocol/RelayProof.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>
#include <variant>

namespace quorlin::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
// Unnamed, like the alias of the test sources that a unity batch puts before this one.
namespace {
using tcp = asio::ip::tcp;
} // namespace

// A 32-byte seed of one repeated byte. endpointIdOf dereferences without a check because
// endpointId returns a key for any 32-byte seed.
Bytes endpointKey(std::uint8_t fill) {
    return Bytes(32, fill);
}

EndpointKey endpointIdOf(std::uint8_t fill) {
    return *RelayProof::endpointId(endpointKey(fill));
}

struct RelayTestClient::Stream {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    using Plain = websocket::stream<tcp::socket>;
    using Secure = websocket::stream<asio::ssl::stream<tcp::socket>>;
    // ws is declared after io and tls, so it is destroyed first, before the context and TLS
    // settings it was built on.
    std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws;

    // Calls f on the stream held in either alternative and returns whatever f returns.
    template <class F> decltype(auto) with(F&& f) {
        return std::visit([&](auto& stream) -> decltype(auto) { return f(*stream); }, ws);
    }
};

RelayTestClient::RelayTestClient(std::uint16_t port) : RelayTestClient(port, Options{}) {}

RelayTestClient::RelayTestClient(std::uint16_t port, const Options& options)
    : stream_(std::make_unique<Stream>()) {
    tcp::socket socket(stream_->io);
    socket.open(tcp::v4());
    // The receive buffer and source address are set before connect so they apply to this
    // connection. Port 0 in the bind lets the system choose the source port.
    if (options.receiveBuffer > 0)
        socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
    if (!options.source.empty())
        socket.bind({asio::ip::make_address(options.source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // The subprotocol header is added only when one is given, so offering("") sends none.
    const auto decorate = [&options](websocket::request_type& request) {
        if (!options.subprotocol.empty())
            request.set(beast::http::field::sec_websocket_protocol, options.subprotocol);
    };
    if (options.caFile.empty()) {
        auto ws = std::make_unique<Stream::Plain>(std::move(socket));
        ws->set_option(websocket::stream_base::decorator(decorate));
        ws->handshake("127.0.0.1", options.path);
        // Writes default to binary frames from here on.
        ws->binary(true);
        stream_->ws = std::move(ws);
    } else {
        // The server's certificate must chain to caFile and name "localhost". The TLS handshake
        // runs first, then the WebSocket handshake over it, on the same connection to 127.0.0.1.
        stream_->tls.load_verify_file(options.caFile);
        stream_->tls.set_verify_mode(asio::ssl::verify_peer);
        auto ws = std::make_unique<Stream::Secure>(std::move(socket), stream_->tls);
        ws->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
        ws->next_layer().handshake(asio::ssl::stream_base::client);
        ws->set_option(websocket::stream_base::decorator(decorate));
        ws->handshake("localhost", options.path);
        ws->binary(true);
        stream_->ws = std::move(ws);
    }
}

RelayTestClient::~RelayTestClient() = default;

ChallengeFrame RelayTestClient::readChallenge() {
    const Bytes frame = readBinary();
    // std::get throws bad_variant_access if the first frame is not a challenge.
    return std::get<ChallengeFrame>(RelayFrame::decode(frame));
}

Bytes RelayTestClient::proof(std::span<const std::uint8_t> key, const RelayNonce& nonce,
                             const std::string& token) {
    // Builds an authenticate frame from the seed's id, its signature over the nonce, and the
    // token. The dereferences assume a 32-byte key.
    return RelayFrame::encode(
        AuthenticateFrame{*RelayProof::endpointId(key), *RelayProof::sign(key, nonce), token});
}

WelcomeFrame RelayTestClient::authenticate(std::span<const std::uint8_t> key, const std::string& token) {
    const auto challenge = readChallenge();
    sendBinary(proof(key, challenge.nonce, token));
    const Bytes frame = readBinary();
    return std::get<WelcomeFrame>(RelayFrame::decode(frame));
}

std::uint16_t RelayTestClient::localPort() {
    // The local port of the TCP connection, read through the lowest layer of either stream type.
    return stream_->with([](auto& ws) { return beast::get_lowest_layer(ws).local_endpoint().port(); });
}

void RelayTestClient::sendBinary(std::span<const std::uint8_t> frame) {
    stream_->with([&](auto& ws) {
        ws.binary(true);
        ws.write(asio::buffer(frame.data(), frame.size()));
    });
}

void RelayTestClient::sendText(const std::string& text) {
    stream_->with([&](auto& ws) {
        // The text flag applies only to the next write, and switching back keeps later writes
        // binary.
        ws.text(true);
        ws.write(asio::buffer(text));
        ws.binary(true);
    });
}

void RelayTestClient::send(const EndpointKey& to, std::span<const std::uint8_t> payload) {
    sendBinary(RelayFrame::encodeSendDatagram(to, payload));
}

Bytes RelayTestClient::readBinary() {
    return stream_->with([&](auto& ws) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        // A text message throws, so callers only ever get binary frames.
        if (!ws.got_binary())
            throw std::runtime_error("the relay sent a text message");
        const auto data = buffer.data();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        return Bytes(begin, begin + data.size());
    });
}

ReceivedDatagramFrame RelayTestClient::receive(Bytes& storage) {
    // storage keeps the bytes alive after return, for whatever the decoded frame refers to.
    storage = readBinary();
    return std::get<ReceivedDatagramFrame>(RelayFrame::decode(storage));
}

std::optional<std::uint16_t> RelayTestClient::closeCode() {
    return stream_->with([&](auto& ws) -> std::optional<std::uint16_t> {
        // Messages still in flight are read and dropped until the close frame, whose code is
        // returned. Any other error gives nullopt, so the call blocks until one or the other
        // happens.
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec == websocket::error::closed)
                return ws.reason().code;
            if (ec)
                return std::nullopt;
        }
    });
}

} // namespace quorlin::relay::testing
