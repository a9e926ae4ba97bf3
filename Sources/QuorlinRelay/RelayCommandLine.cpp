/*
 * Turns the relay's arguments and environment into RelaySettings. parse walks the arguments once:
 * each known option takes the next argument through the value lambda, and numbers and addresses
 * are checked by parseNumber and parseHostPort. After the loop it checks the settings against each
 * other, reads the token from a file or the environment, and derives the STUN endpoint. Bad input
 * throws RelayCommandLineError, and an unreadable token file throws RelayFileError. usage gives
 * the help text.
 */
#include "QuorlinRelay/RelayCommandLine.hpp"

#include "QuorlinRelay/Protocol/RelayFrame.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>

namespace quorlin::relay {

namespace asio = boost::asio;

namespace {

// Used when --stun is not given: paired with the listen address at the end of parse.
constexpr std::uint16_t defaultStunPort = 3478;

struct HostPort {
    asio::ip::address address;
    std::uint16_t port;
};

// Accepts only if all of `text` is a decimal number within [min, max]. from_chars takes no sign,
// no spaces and no empty text, and it reports overflow as an error. "12x" stops at 'x', so `end`
// falls short and the call throws.
std::uint64_t parseNumber(std::string_view option, std::string_view text, std::uint64_t min,
                          std::uint64_t max) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        throw RelayCommandLineError(std::string(option) + " needs a whole number from " +
                                    std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
                                    std::string(text) + "\"");
    return value;
}

// "1.2.3.4:443" or "[::1]:443".
HostPort parseHostPort(std::string_view option, std::string_view text) {
    // Splitting at the last colon keeps an IPv6 host's own colons: "[::1]:443" gives host "[::1]"
    // and port "443".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw RelayCommandLineError(std::string(option) + " needs ADDRESS:PORT, not \"" + std::string(text) +
                                    "\"");
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    // make_address parses IPv4 or IPv6 text only and looks up no names, so "localhost:443" is
    // refused.
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec)
        throw RelayCommandLineError(std::string(option) + ": \"" + std::string(host) +
                                    "\" is not an IP address");
    // The range ends at 65535, so the cast cannot truncate; port 0 is accepted.
    const auto port = static_cast<std::uint16_t>(parseNumber(option, text.substr(colon + 1), 0, 65535));
    return {address, port};
}

std::string readTokenFile(const std::string& path) {
    // Reads errno when called, so it has to run right after the failing fopen or fread, before
    // anything else can change errno.
    const auto cannotRead = [&] {
        const int reason = errno;
        return RelayFileError("cannot read the token file " + path + ": " +
                              std::generic_category().message(reason));
    };
    // The glibc "e" mode flag opens the file close-on-exec. The unique_ptr closes the file on
    // every return and throw.
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file)
        throw cannotRead();
    // One byte past the longest token with its line ending is enough to find it too long, and a
    // file that never ends (a device, a pipe that keeps writing) is not read to its end.
    std::string token(RelayFrame::maxTokenSize + 3, '\0');
    // Shrinks the buffer to what was read, so a short file gives a short token and an empty file
    // gives an empty one. checkToken later refuses the empty one.
    token.resize(std::fread(token.data(), 1, token.size(), file.get()));
    // A folder opens, and fails at the first read.
    if (std::ferror(file.get()))
        throw cannotRead();
    // Strips one "\n" and then one "\r", so "abc\n" and "abc\r\n" both give "abc". "abc\n\n" keeps
    // one newline as part of the token.
    if (!token.empty() && token.back() == '\n')
        token.pop_back();
    if (!token.empty() && token.back() == '\r')
        token.pop_back();
    return token;
}

// `source` is the file path or the variable's name; the messages name it and never the token.
void checkToken(const std::string& token, const std::string& source) {
    if (token.empty())
        throw RelayCommandLineError("the token in " + source + " is empty");
    if (token.size() > RelayFrame::maxTokenSize)
        throw RelayCommandLineError("the token in " + source + " is longer than " +
                                    std::to_string(RelayFrame::maxTokenSize) + " bytes");
}

} // namespace

RelaySettings RelayCommandLine::parse(std::span<const std::string_view> arguments,
                                      const Environment& environment) {
    RelaySettings settings;
    // These are settled only after the loop, because their meaning depends on the other options.
    std::optional<std::string> tokenFile;
    bool stunOff = false;
    bool unwelcomedGiven = false;
    std::optional<HostPort> stun;
    // The upper bound of the rate and burst options.
    constexpr std::uint64_t maxRate = std::numeric_limits<std::uint32_t>::max();

    // Options are taken in order, and a repeated option overwrites the earlier value, so the last
    // one wins.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        // Refused even before its value is looked at, so the token never has to appear on a
        // command line.
        if (option == "--token")
            throw RelayCommandLineError("the token is read from --token-file or " +
                                        std::string(tokenVariable) +
                                        ", never from the command line, where other users can see it");
        // Taken only by a known option, so that an unknown one is named as unknown.
        const auto value = [&] {
            // Advances i past the value, so the loop's ++i lands on the next option. For
            // ["--listen", "[::]:8443"], i goes from 0 to 1 here, and then to 2.
            if (i + 1 >= arguments.size())
                throw RelayCommandLineError(std::string(option) + " needs a value");
            return arguments[++i];
        };
        if (option == "--listen") {
            const auto listen = parseHostPort(option, value());
            settings.listen = {listen.address, listen.port};
        } else if (option == "--tls-cert") {
            settings.tlsCertificateFile = std::string(value());
        } else if (option == "--tls-key") {
            settings.tlsKeyFile = std::string(value());
        } else if (option == "--token-file") {
            tokenFile = std::string(value());
        } else if (option == "--stun") {
            const auto where = value();
            // "off" drops any earlier --stun address, and a later address turns STUN back on.
            stunOff = where == "off";
            stun = stunOff ? std::nullopt : std::optional(parseHostPort(option, where));
        } else if (option == "--max-connections") {
            settings.maxConnections = parseNumber(option, value(), 1, 1'000'000);
        } else if (option == "--max-unwelcomed") {
            settings.maxUnwelcomed = parseNumber(option, value(), 1, 1'000'000);
            unwelcomedGiven = true;
        } else if (option == "--max-unwelcomed-per-address") {
            settings.maxUnwelcomedPerAddress = parseNumber(option, value(), 1, 1'000'000);
        } else if (option == "--send-queue") {
            settings.sendQueue = parseNumber(option, value(), 1, 1ull << 30);
        } else if (option == "--queue-budget") {
            settings.queueBudget = parseNumber(option, value(), 1, 1ull << 40);
        } else if (option == "--max-datagram") {
            // The smallest --max-datagram accepted is 1200 bytes.
            settings.maxDatagram = parseNumber(option, value(), 1200, RelayFrame::maxDatagramPayload);
        } else if (option == "--rate") {
            settings.rateBytesPerSecond = parseNumber(option, value(), 1, maxRate);
        } else if (option == "--address-rate") {
            settings.addressRateBytesPerSecond = parseNumber(option, value(), 1, maxRate);
        } else if (option == "--receiver-rate") {
            settings.receiverRateBytesPerSecond = parseNumber(option, value(), 1, maxRate);
        } else if (option == "--burst") {
            settings.burstBytes = parseNumber(option, value(), 1, maxRate);
        } else if (option == "--connect-timeout") {
            settings.connectTimeout = std::chrono::seconds(parseNumber(option, value(), 1, 3600));
        } else if (option == "--handshake-timeout") {
            settings.handshakeTimeout = std::chrono::seconds(parseNumber(option, value(), 1, 3600));
        } else if (option == "--idle-timeout") {
            // The smallest --idle-timeout accepted is 2 seconds.
            settings.idleTimeout = std::chrono::seconds(parseNumber(option, value(), 2, 86'400));
        } else {
            // Text starting with '-' is called an option, anything else an argument.
            throw RelayCommandLineError(
                (option.starts_with("-") ? "unknown option \"" : "unknown argument \"") +
                std::string(option) + "\"");
        }
    }

    // Exactly one of the two given is an error; both or neither pass.
    if (settings.tlsCertificateFile.has_value() != settings.tlsKeyFile.has_value())
        throw RelayCommandLineError("--tls-cert and --tls-key go together");
    // The cross-checks run after the loop on the final values, so the order of options does not
    // matter.
    if (settings.burstBytes < settings.maxDatagram + RelaySettings::datagramCost)
        throw RelayCommandLineError("--burst must hold at least one largest datagram (--max-datagram + " +
                                    std::to_string(RelaySettings::datagramCost) + " bytes)");
    // A datagram frame is its header plus the payload, so with --max-datagram 1500 the queue must
    // hold 1500 + datagramHeaderSize bytes.
    const std::size_t largestFrame = RelayFrame::datagramHeaderSize + settings.maxDatagram;
    if (settings.sendQueue < largestFrame)
        throw RelayCommandLineError(
            "--send-queue must hold at least one largest datagram frame (--max-datagram + " +
            std::to_string(RelayFrame::datagramHeaderSize) + " bytes)");
    // The shared budget has to fit at least one full per-receiver queue.
    if (settings.queueBudget < settings.sendQueue)
        throw RelayCommandLineError("--queue-budget must be at least --send-queue");
    // A small --max-connections alone lowers the default handshake cap with it.
    if (!unwelcomedGiven)
        settings.maxUnwelcomed = std::min(settings.maxUnwelcomed, settings.maxConnections);
    // Only an explicit --max-unwelcomed can fail here, because a default one was just clamped.
    // --max-connections 100 alone gives 100 unwelcomed; --max-unwelcomed 500 --max-connections 100
    // is refused.
    if (settings.maxUnwelcomed > settings.maxConnections)
        throw RelayCommandLineError("--max-unwelcomed must be at most --max-connections");
    // The upgrade deadline cannot be later than the welcome deadline.
    if (settings.connectTimeout > settings.handshakeTimeout)
        throw RelayCommandLineError("--connect-timeout must be at most --handshake-timeout");
    // A token file wins over the environment, which is read only when no file is named. An empty
    // variable is an error, not "no token".
    if (tokenFile) {
        settings.token = readTokenFile(*tokenFile);
        checkToken(*settings.token, *tokenFile);
    } else if (auto fromEnvironment = environment(tokenVariable)) {
        settings.token = std::move(*fromEnvironment);
        checkToken(*settings.token, tokenVariable);
    }
    // Without --stun, STUN answers on the listen address at port 3478. With --stun off,
    // settings.stun is left untouched.
    if (!stunOff)
        settings.stun = stun ? asio::ip::udp::endpoint(stun->address, stun->port)
                             : asio::ip::udp::endpoint(settings.listen.address(), defaultStunPort);
    return settings;
}

// The defaults in this text are written as literals, not read from RelaySettings.
std::string RelayCommandLine::usage() {
    std::ostringstream out;
    out << "Usage: quorlin-relay [options]\n"
           "\n"
           "Options:\n"
           "  --listen ADDRESS:PORT      WebSocket listener (default 0.0.0.0:443; [::]:443 for IPv6)\n"
           "  --tls-cert FILE            PEM certificate chain: serve wss (with --tls-key)\n"
           "  --tls-key FILE             PEM private key\n"
           "  --token-file FILE          access token endpoints must present (else $"
        << tokenVariable
        << ";\n"
           "                             neither: no token needed)\n"
           "  --stun ADDRESS:PORT|off    STUN Binding responder (default: the listen address, port 3478)\n"
           "  --max-connections N        default 10000\n"
           "  --max-unwelcomed N         connections still in their handshake, default 1000\n"
           "  --max-unwelcomed-per-address N  the same from one address (IPv6: one /64), default 16\n"
           "  --send-queue BYTES         waiting per receiver, default 131072\n"
           "  --queue-budget BYTES       waiting for all receivers together, default 67108864\n"
           "  --max-datagram BYTES       default 1500\n"
           "  --rate BYTES_PER_SECOND    per connection, default 1048576\n"
           "  --address-rate BYTES_PER_SECOND  all connections from one address, default 4194304\n"
           "  --receiver-rate BYTES_PER_SECOND  all datagrams to one receiver, default 2097152\n"
           "  --burst BYTES              default 262144\n"
           "  --connect-timeout SEC      accept to WebSocket upgrade (TLS included), default 3\n"
           "  --handshake-timeout SEC    accept to welcome, default 10\n"
           "  --idle-timeout SEC         default 60\n"
           "  --help                     show this text\n"
           "  --version                  show the version\n";
    return out.str();
}

} // namespace quorlin::relay
