#pragma once

#include "QuorlinRelay/Protocol/RelayFrame.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlin::relay::testing {

using Bytes = std::vector<std::uint8_t>;

// The 32-byte endpoint key whose every byte is `fill`, and its endpoint id.
Bytes endpointKey(std::uint8_t fill);
EndpointKey endpointIdOf(std::uint8_t fill);

// A blocking WebSocket client of the relay on 127.0.0.1, as an endpoint would talk to it.
class RelayTestClient {
public:
    struct Options {
        std::string caFile; // non-empty: TLS, trusting this certificate for "localhost"
        std::string path = "/relay";
        std::string subprotocol = "quorlin-relay-1";
        int receiveBuffer = 0; // non-zero: SO_RCVBUF before connecting, to stall the receiver early
        std::string source;    // non-empty: the local address to connect from, such as 127.0.0.2

        static Options tls(std::string caFile) { return with(&Options::caFile, std::move(caFile)); }
        static Options atPath(std::string path) { return with(&Options::path, std::move(path)); }
        static Options offering(std::string subprotocol) {
            return with(&Options::subprotocol, std::move(subprotocol));
        }
        static Options withReceiveBuffer(int size) { return with(&Options::receiveBuffer, size); }
        static Options from(std::string source) { return with(&Options::source, std::move(source)); }

    private:
        template <class T> static Options with(T Options::*member, T value) {
            Options options;
            options.*member = std::move(value);
            return options;
        }
    };

    // Connects and upgrades; throws boost::system::system_error when either fails.
    explicit RelayTestClient(std::uint16_t port, const Options& options);
    explicit RelayTestClient(std::uint16_t port);
    ~RelayTestClient();

    ChallengeFrame readChallenge();
    // The authenticate frame of `key` for `nonce`, with `token`.
    static Bytes proof(std::span<const std::uint8_t> key, const RelayNonce& nonce,
                       const std::string& token = {});
    // Reads the challenge, proves `key` and reads the welcome. Throws when the relay closes instead.
    WelcomeFrame authenticate(std::span<const std::uint8_t> key, const std::string& token = {});

    // The client's own TCP port.
    std::uint16_t localPort();

    void sendBinary(std::span<const std::uint8_t> frame);
    void sendText(const std::string& text);
    void send(const EndpointKey& to, std::span<const std::uint8_t> payload);
    // The next binary message; throws boost::system::system_error when the connection closes.
    Bytes readBinary();
    ReceivedDatagramFrame receive(Bytes& storage);
    // Reads until the relay closes; gives its close code, or absent when the connection ended
    // without a close frame.
    std::optional<std::uint16_t> closeCode();

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

} // namespace quorlin::relay::testing
