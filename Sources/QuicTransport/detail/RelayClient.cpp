// The relay client: Beast's WebSocket over TCP or TLS, the relay's frames, and the reconnect loop.
#include "QuicTransport/detail/RelayClient.hpp"

#include "QuorlinRelay/Protocol/RelayFrame.hpp"
#include "QuorlinRelay/Protocol/RelayProof.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <deque>
#include <variant>

namespace quictransport::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace relay = quorlin::relay;
using tcp = asio::ip::tcp;

// Completion token that makes each co_await yield a tuple holding the error code instead of
// throwing, so every failure below is handled as a returned error_code rather than an exception.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Offered in the Sec-WebSocket-Protocol header of every upgrade request (see the decorator in
// session).
constexpr char subprotocol[] = "quorlin-relay-1";
// Datagrams waiting for the WebSocket, at most; past it the newest are dropped.
constexpr std::size_t maxQueuedBytes = 1024 * 1024;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using SecureSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Where the relay is reached, as derived from the entry's URL by targetOf.
struct Target {
    bool secure = false;
    std::string host;
    std::string port;
    std::string path;
};

// Accepts only absolute http, https, ws and wss URLs, and https or wss selects TLS. The port
// defaults to 443 when secure and 80 otherwise, and an empty or "/" path becomes "/relay". For
// example, a wss URL with no port or path gives secure, port "443" and path "/relay". A parse
// failure, any other scheme or an empty host yields nullopt, which run then counts as a failed
// attempt on every pass.
std::optional<Target> targetOf(const std::string& url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        return std::nullopt;
    }
    Target target;
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::https || scheme == boost::urls::scheme::wss) {
        target.secure = true;
    } else if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::ws) {
        return std::nullopt;
    }
    target.host = parsed->host_address();
    // For an IPv6 literal the host is rebuilt from the parsed address object, so the resolver and
    // the TLS name check get the address's textual form rather than the raw host text.
    if (parsed->host_type() == boost::urls::host_type::ipv6) {
        target.host = parsed->host_ipv6_address().to_string();
    }
    target.port = parsed->has_port() ? std::string(parsed->port()) : (target.secure ? "443" : "80");
    const std::string path(parsed->encoded_path());
    target.path = path.empty() || path == "/" ? "/relay" : path;
    if (target.host.empty()) {
        return std::nullopt;
    }
    return target;
}

// Every frame is a QUIC packet that should leave at once: Nagle's wait would hold back the
// packets that QUIC's own pacing and acknowledgements depend on.
void noDelay(beast::tcp_stream& stream) {
    // A failure to set the option is ignored and the connection goes on without it.
    beast::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
}

} // namespace

// Everything the client shares with its coroutines and timer handlers. It is held by shared_ptr so
// run, session and writeLoop can each keep it alive with shared_from_this while suspended, even
// after the RelayClient that made it is destroyed.
struct RelayClient::State : std::enable_shared_from_this<RelayClient::State> {
    State(asio::io_context& context, RelayEntry relayEntry, std::vector<std::uint8_t> key, const EndpointId& id,
          Events handlers, Settings chosen)
        : io(context), entry(std::move(relayEntry)), secretKey(std::move(key)), self(id),
          events(std::move(handlers)), settings(chosen), retryTimer(context), writeSignal(context) {}
    // Wipes the signing key's bytes before the vector releases its storage.
    ~State() { OPENSSL_cleanse(secretKey.data(), secretKey.size()); }

    asio::io_context& io;
    RelayEntry entry;
    std::vector<std::uint8_t> secretKey;
    EndpointId self;
    Events events;
    Settings settings;
    asio::steady_timer retryTimer;
    // Never expires on its own: writeLoop parks on it at time_point::max, and send or closeSocket
    // cancel it to wake the loop.
    asio::steady_timer writeSignal;
    // monostate between attempts; otherwise it owns the current attempt's socket, so closeSocket
    // can reach it from stop or from the proof timer.
    std::variant<std::monostate, std::unique_ptr<PlainSocket>, std::unique_ptr<SecureSocket>> socket;
    // Created at the first secure attempt and reused by every later one.
    std::unique_ptr<asio::ssl::context> tls;
    std::deque<std::vector<std::uint8_t>> queue;
    // Sum of the encoded frame sizes in queue, which send checks against maxQueuedBytes.
    std::size_t queuedBytes = 0;
    // Largest datagram send accepts, taken from the relay's welcome; it stays zero until the first
    // welcome, so send drops every datagram before then.
    std::size_t maxPayload = 0;
    bool stopped = false;
    bool isOnline = false;
    // Incremented once per accepted proof. run compares it across an attempt to reset the backoff,
    // and writeLoop compares it to notice that a newer session has started.
    std::uint64_t sessionCount = 0;
    std::optional<UdpEndpoint> stun;

    asio::awaitable<void> run();
    template <typename Socket> asio::awaitable<beast::error_code> session(Socket& socket, const Target& target);
    template <typename Socket> asio::awaitable<void> writeLoop(Socket& socket);
    void closeSocket();
    void setOnline(bool value);
};

// Acts only on a change, so repeated calls send no duplicate events. Going offline drops the
// queued frames, since they belonged to the lost session. No status event is delivered once
// stopped is set.
void RelayClient::State::setOnline(bool value) {
    if (isOnline == value) {
        return;
    }
    isOnline = value;
    if (!value) {
        queue.clear();
        queuedBytes = 0;
    }
    if (!stopped && events.status) {
        events.status(value);
    }
}

// Closing the lowest TCP socket makes the pending reads and writes of every layer above it fail,
// so session's read returns and run moves on. Cancelling writeSignal wakes a parked writeLoop so
// it can recheck its conditions and exit.
void RelayClient::State::closeSocket() {
    std::visit(
        [](auto& held) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                if (held) {
                    beast::error_code ignored;
                    beast::get_lowest_layer(*held).socket().close(ignored);
                }
            }
        },
        socket);
    writeSignal.cancel();
}

// Reconnect loop, one pass per attempt: resolve, connect, TLS handshake when secure, then upgrade
// and proof in session, then the backoff. Example with firstRetry 250 ms and maxRetry 30 s:
// consecutive failures wait 250, 500, 1000, 2000, 4000, 8000 and 16000 ms, and the eighth wait is
// capped at 30 s. An attempt that got online resets the next wait to 250 ms.
asio::awaitable<void> RelayClient::State::run() {
    // Keeps State alive across every suspension below, even if the owning RelayClient has already
    // released it.
    auto keep = shared_from_this();
    std::chrono::milliseconds wait = settings.firstRetry;
    const auto target = targetOf(entry.url);
    while (!stopped) {
        // Stays invalid_argument when the URL gave no target, so that case runs through the same
        // failure path.
        beast::error_code failure = asio::error::invalid_argument;
        // Snapshot used after the attempt to tell whether this attempt reached the online state.
        const std::uint64_t before = sessionCount;
        if (target) {
            tcp::resolver resolver(io);
            auto [resolveError, results] = co_await resolver.async_resolve(target->host, target->port, asTuple);
            failure = resolveError;
            if (!resolveError && !stopped) {
                // Only the first resolved address is used for STUN, while the connect below still
                // tries every result in turn.
                const auto first = results.begin()->endpoint();
                // Recorded before connecting, so stunServer has an answer even when the WebSocket
                // side of the relay then fails.
                stun = UdpEndpoint(first.address(), settings.stunPort);
                if (target->secure) {
                    if (!tls) {
                        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
                        tls->set_default_verify_paths();
                        tls->set_verify_mode(asio::ssl::verify_peer);
                    }
                    auto& secure = socket.emplace<std::unique_ptr<SecureSocket>>(
                        std::make_unique<SecureSocket>(io, *tls));
                    auto& stream = beast::get_lowest_layer(*secure);
                    // This single deadline covers the TCP connect, the TLS handshake and the
                    // WebSocket upgrade, because all of them pass through this tcp_stream. session
                    // clears it once the upgrade succeeds.
                    stream.expires_after(settings.handshakeTimeout);
                    auto [connectError, connected] = co_await stream.async_connect(results, asTuple);
                    failure = connectError;
                    noDelay(stream);
                    if (!failure) {
                        // Server name indication (what SSL_set_tlsext_host_name expands to).
                        SSL_ctrl(secure->next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                 TLSEXT_NAMETYPE_host_name, const_cast<char*>(target->host.c_str()));
                        // Besides chaining to the default trust store, the certificate must match
                        // the relay's host name.
                        secure->next_layer().set_verify_callback(asio::ssl::host_name_verification(target->host));
                        auto [tlsError] = co_await secure->next_layer().async_handshake(
                            asio::ssl::stream_base::client, asTuple);
                        failure = tlsError;
                    }
                    if (!failure) {
                        failure = co_await session(*secure, *target);
                    }
                } else {
                    auto& plain =
                        socket.emplace<std::unique_ptr<PlainSocket>>(std::make_unique<PlainSocket>(io));
                    auto& stream = beast::get_lowest_layer(*plain);
                    stream.expires_after(settings.handshakeTimeout);
                    auto [connectError, connected] = co_await stream.async_connect(results, asTuple);
                    failure = connectError;
                    noDelay(stream);
                    if (!failure) {
                        failure = co_await session(*plain, *target);
                    }
                }
                // However the attempt ended, the socket is closed and released before the backoff,
                // so the next attempt starts from monostate.
                closeSocket();
                socket.emplace<std::monostate>();
            }
        }
        // Also delivers the offline status event when this attempt had been online.
        setOnline(false);
        if (stopped) {
            break;
        }
        // Only attempts that never got online report attemptFailed.
        if (sessionCount != before) {
            wait = settings.firstRetry; // it worked for a while: come back quickly
        } else if (events.attemptFailed) {
            events.attemptFailed();
        }
        retryTimer.expires_after(wait);
        // stop cancels this wait, and the loop condition then ends the coroutine.
        co_await retryTimer.async_wait(asTuple);
        wait = std::min(wait * 2, settings.maxRetry);
    }
}

// One connection's life once TCP (and TLS when secure) is up. It upgrades to a WebSocket offering
// the relay subprotocol, reads the challenge, writes the signed authenticate frame and reads the
// welcome. It then starts writeLoop and delivers received datagrams until a read fails or a frame
// is unexpected, and returns the error that ended it.
template <typename Socket>
asio::awaitable<beast::error_code> RelayClient::State::session(Socket& ws, const Target& target) {
    auto keep = shared_from_this();
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
    websocket::response_type response;
    auto [upgradeError] =
        co_await ws.async_handshake(response, target.host + ":" + target.port, target.path, asTuple);
    if (upgradeError) {
        co_return upgradeError;
    }
    // From here on the WebSocket stream's own timeouts replace the socket-level deadline.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = settings.handshakeTimeout;
    timeout.idle_timeout = settings.idleTimeout;
    // With pings enabled, an idle connection is probed rather than closed outright.
    timeout.keep_alive_pings = true;
    ws.set_option(timeout);
    ws.binary(true);
    // A larger message fails the read and so ends the session.
    ws.read_message_max(relay::RelayFrame::maxFrameSize);

    // The proof must arrive within the handshake time, as the relay counts it. The handler may
    // run after this routine has returned (its expiry can be queued just as the session ends),
    // so the flag it reads is shared with it, not a local of the routine; and it is set when the
    // routine ends too, so a late handler never closes the socket of the next attempt.
    asio::steady_timer proofTimer(io, settings.handshakeTimeout);
    const auto settled = std::make_shared<bool>(false);
    struct Settle {
        std::shared_ptr<bool> flag;
        // Runs on every co_return of the routine, the error paths included.
        ~Settle() { *flag = true; }
    } settle{settled};
    proofTimer.async_wait([weak = weak_from_this(), settled](const boost::system::error_code& ec) {
        if (auto me = weak.lock(); me && !ec && !*settled) {
            // Closing makes the pending read fail, which ends the session as an attempt that never
            // got online.
            me->closeSocket();
        }
    });
    beast::flat_buffer buffer;
    // The challenge must be the first message.
    auto [readError, readLength] = co_await ws.async_read(buffer, asTuple);
    if (readError) {
        co_return readError;
    }
    try {
        const auto body = relay::RelayFrame::decode({static_cast<const std::uint8_t*>(buffer.data().data()),
                                                     buffer.size()});
        const auto* challenge = std::get_if<relay::ChallengeFrame>(&body);
        // Anything other than a version-1 challenge ends the attempt as a protocol error.
        if (challenge == nullptr || challenge->version != 1) {
            co_return asio::error::no_protocol_option;
        }
        relay::AuthenticateFrame authenticate;
        authenticate.endpointId = self.bytes();
        // Signs the relay's nonce with the endpoint's secret key, proving that the sender holds
        // the key behind endpointId.
        const auto signature = relay::RelayProof::sign(secretKey, challenge->nonce);
        if (!signature) {
            co_return asio::error::no_permission;
        }
        authenticate.signature = *signature;
        // A missing token is sent as an empty string.
        authenticate.token = entry.authToken.value_or(std::string());
        const auto frame = relay::RelayFrame::encode(authenticate);
        auto [writeError, written] = co_await ws.async_write(asio::buffer(frame), asTuple);
        if (writeError) {
            co_return writeError;
        }
        // Empties the buffer so the welcome is not appended after the challenge bytes.
        buffer.consume(buffer.size());
        auto [welcomeError, welcomeLength] = co_await ws.async_read(buffer, asTuple);
        if (welcomeError) {
            co_return welcomeError;
        }
        const auto answer = relay::RelayFrame::decode({static_cast<const std::uint8_t*>(buffer.data().data()),
                                                       buffer.size()});
        const auto* welcome = std::get_if<relay::WelcomeFrame>(&answer);
        if (welcome == nullptr) {
            co_return asio::error::no_protocol_option;
        }
        // Clamped, so a welcome cannot raise the limit above what a relay frame can carry.
        maxPayload = std::min<std::size_t>(welcome->maxDatagramSize, relay::RelayFrame::maxDatagramPayload);
    } catch (const relay::RelayFrameError&) {
        co_return asio::error::no_protocol_option;
    }
    *settled = true;
    proofTimer.cancel();
    // Incremented before writeLoop is spawned, so the loop records this session's number.
    ++sessionCount;
    setOnline(true);
    // Runs beside this read loop on the same io_context. It ends with the session, through
    // closeSocket or through isOnline turning false.
    asio::co_spawn(io, writeLoop(ws), asio::detached);
    for (;;) {
        buffer.consume(buffer.size());
        auto [error, length] = co_await ws.async_read(buffer, asTuple);
        if (error) {
            co_return error;
        }
        // Once stopped is set, a message that was already read is not delivered.
        if (stopped) {
            co_return asio::error::operation_aborted;
        }
        try {
            const auto body = relay::RelayFrame::decode(
                {static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()});
            const auto* received = std::get_if<relay::ReceivedDatagramFrame>(&body);
            if (received == nullptr) {
                // After the welcome only received-datagram frames are expected; any other frame
                // ends the session.
                co_return asio::error::no_protocol_option;
            }
            if (events.datagram) {
                events.datagram(EndpointId(received->source), received->payload);
            }
        } catch (const relay::RelayFrameError&) {
            co_return asio::error::no_protocol_option;
        }
    }
}

// Sends queued frames one at a time and sleeps on writeSignal while the queue is empty. It exits
// when stopped, when offline, or when a newer session has started, so a loop left over from a lost
// connection stops instead of writing to a socket that has since been replaced.
template <typename Socket> asio::awaitable<void> RelayClient::State::writeLoop(Socket& ws) {
    // The socket lives until the session's read ends, which closes it and wakes this loop.
    auto keep = shared_from_this();
    const std::uint64_t session = sessionCount;
    // Rechecked after every wake-up and after every write.
    while (!stopped && isOnline && session == sessionCount) {
        if (queue.empty()) {
            writeSignal.expires_at(asio::steady_timer::time_point::max());
            co_await writeSignal.async_wait(asTuple);
            continue;
        }
        // The frame leaves the queue and its bytes leave queuedBytes before the write starts, so
        // send can keep appending while the write is in progress.
        auto frame = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= frame.size();
        auto [error, written] = co_await ws.async_write(asio::buffer(frame), asTuple);
        if (error) {
            // A failed write closes the socket, which also ends the session's read.
            closeSocket();
            co_return;
        }
    }
}

RelayClient::RelayClient(boost::asio::io_context& io, RelayEntry entry, std::vector<std::uint8_t> secretKey,
                         const EndpointId& self, Events events, Settings settings)
    : state_(std::make_shared<State>(io, std::move(entry), std::move(secretKey), self, std::move(events),
                                     settings)) {}

// Closes the socket and cancels the retry timer. The coroutines still hold State and unwind on
// their own after this.
RelayClient::~RelayClient() {
    stop();
}

void RelayClient::start() {
    // run holds its own shared_ptr to State, so the loop outlives this call.
    asio::co_spawn(state_->io, state_->run(), asio::detached);
}

void RelayClient::stop() {
    if (state_->stopped) {
        return;
    }
    // Set before the cancels, so every coroutine they wake sees it.
    state_->stopped = true;
    state_->retryTimer.cancel();
    state_->closeSocket();
}

// Silently drops the datagram when offline, when it is empty, when it exceeds the welcome's limit,
// or when queuedBytes plus its size would pass 1 MiB. For example, with 1,048,000 bytes queued, a
// 1,200-byte datagram is dropped (1,049,200 > 1,048,576).
void RelayClient::send(const EndpointId& to, std::span<const std::uint8_t> datagram) {
    auto& state = *state_;
    if (!state.isOnline || datagram.empty() || datagram.size() > state.maxPayload ||
        state.queuedBytes + datagram.size() > maxQueuedBytes) {
        return;
    }
    auto frame = relay::RelayFrame::encodeSendDatagram(to.bytes(), datagram);
    state.queuedBytes += frame.size();
    state.queue.push_back(std::move(frame));
    // Only a push into an empty queue needs to wake the writer; with frames already queued the
    // writer is busy writing and sees the new frame when it loops.
    if (state.queue.size() == 1) {
        state.writeSignal.cancel();
    }
}

bool RelayClient::online() const noexcept {
    return state_->isOnline;
}

const std::string& RelayClient::url() const noexcept {
    return state_->entry.url;
}

std::optional<UdpEndpoint> RelayClient::stunServer() const {
    return state_->stun;
}

std::uint64_t RelayClient::sessions() const noexcept {
    return state_->sessionCount;
}

} // namespace quictransport::detail
