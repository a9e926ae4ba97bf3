/*
 * Runs one WebSocket client connection as a coroutine on a strand and hands its messages to one
 * awaiting receiver at a time. `open` spawns `run`, which resolves the host; `talk` then connects,
 * does TLS for wss, shakes hands and reads. The inbox, failure and waiter sit under a mutex
 * because `receive` runs off the strand; the outbox, close and writer flags are touched only on
 * the strand, reached by posts from `send`, `close` and `receive`. Reading is driven by demand: a
 * `receive` that finds nothing waiting posts `wantRead`, which lets the reader take one message.
 * The first failure is kept and handed to every receive once the inbox is empty.
 */
#include "QuorlinCore/Connection/WebSocketClient.hpp"

#include "QuorlinCore/Async/AsTuple.hpp"
#include "QuorlinCore/Async/PendingCompletion.hpp"
#include "QuorlinCore/Connection/HostResolution.hpp"
#include "QuorlinCore/Connection/ServiceNetwork.hpp"
#include "QuorlinCore/Connection/ServiceTexts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace quorlin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {} // namespace

// Shared by the client, the connection coroutines and posted handlers, so it lives until the last
// of them lets go.
struct WebSocketClient::State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& executor, ServiceURL address)
        : strand(asio::make_strand(executor)), url(std::move(address)) {}

    asio::strand<asio::any_io_executor> strand;
    const ServiceURL url;

    // The mailbox between the connection and its receiver. A message waits in the inbox only
    // when its receiver stopped waiting before it came.
    std::mutex mutex; // guards the four fields below
    std::deque<Message> inbox;
    std::optional<std::string> failure;
    std::uint64_t lastWaiterID = 0;
    // At most one receiver waits; its id lets a cancelled receive take back only its own
    // completion, never a later receive's.
    std::optional<std::pair<std::uint64_t, PendingCompletion<Received>>> waiter;

    // Touched only on the strand.
    std::deque<std::string> outbox;
    std::optional<std::uint16_t> closeCode;
    bool closeSent = false;
    bool open = false;
    bool writing = false;
    bool readWanted = false;           // a receiver waits and nothing is in the inbox
    std::function<void()> startWriter; // set while the connection is open
    std::function<void()> abort;       // set while it is being made
    std::function<void()> wakeReader;  // set while the connection is open

    // A failure text is recorded once and everything delivered after it is dropped; a message goes
    // to the waiting receiver, or into the inbox when none waits. The completion is made after the
    // lock is released, so the receiver's handler never runs while the mutex is held.
    void deliver(Received item) {
        PendingCompletion<Received> resumed;
        {
            std::lock_guard lock(mutex);
            if (failure)
                return;
            if (auto* text = std::get_if<std::string>(&item)) {
                failure = *text;
            } else if (!waiter) {
                inbox.push_back(std::get<Message>(std::move(item)));
                return;
            }
            // Only a failure reaches here without a waiter; it stays recorded for the next
            // receive.
            if (!waiter)
                return;
            resumed = std::move(waiter->second);
            waiter.reset();
        }
        resumed.complete({}, std::move(item));
    }

    void fail(const boost::system::error_code& error) { deliver(ServiceNetwork::describe(error)); }

    // Starts the writer when there is something to write and nothing is being written.
    void kickWriter() {
        // Called by `send`, `close` and the writer's own tail, so text queued while a write is
        // under way is picked up when that write ends.
        if (open && !writing && startWriter && (!outbox.empty() || (closeCode && !closeSent)))
            startWriter();
    }

    // On the strand: lets the reader read on, for a receiver or for the close handshake.
    void wantRead() {
        // If the reader is already mid-read, cancelling the timer does nothing, but the flag stays
        // set and the next loop turn reads again without waiting.
        readWanted = true;
        if (wakeReader)
            wakeReader();
    }
};

namespace {

using State = WebSocketClient::State;

// On the strand: drains the outbox one text frame at a time, then sends the close frame once if
// one was asked for, so text queued before `close` leaves first. A write error throws away what is
// still queued, but the close is still attempted.
template <class Socket>
asio::awaitable<void> writeQueued(std::shared_ptr<State> state, std::shared_ptr<Socket> ws) {
    state->writing = true;
    while (!state->outbox.empty()) {
        const std::string text = std::move(state->outbox.front());
        state->outbox.pop_front();
        ws->text(true);
        auto [error, written] = co_await ws->async_write(asio::buffer(text), asTuple);
        if (error) {
            state->outbox.clear();
            break;
        }
    }
    if (state->closeCode && !state->closeSent) {
        state->closeSent = true;
        const websocket::close_reason reason(*state->closeCode);
        (void)co_await ws->async_close(reason, asTuple);
    }
    state->writing = false;
    // Picks up anything queued while the last write or the close was awaited.
    state->kickWriter();
}

// Connects, shakes hands and reads until the connection ends; everything on the strand.
template <class Socket>
asio::awaitable<void> talk(std::shared_ptr<State> state, std::shared_ptr<Socket> ws,
                           std::vector<asio::ip::tcp::endpoint> endpoints) {
    const ServiceURL& url = state->url;
    auto& tcp = beast::get_lowest_layer(*ws);
    // While connecting and shaking hands, `close` cuts the attempt short by cancelling the TCP
    // stream; cleared once the handshakes end, after which closing goes through the close frame.
    state->abort = [ws] { beast::get_lowest_layer(*ws).cancel(); };
    // Each step (TCP connect, TLS handshake) gets a fresh deadline of its own.
    tcp.expires_after(ServiceNetwork::stepTimeout);
    auto [connectError, endpoint] = co_await tcp.async_connect(endpoints, asTuple);
    if (connectError) {
        state->abort = nullptr;
        state->fail(connectError);
        co_return;
    }
    if constexpr (!std::is_same_v<Socket, websocket::stream<beast::tcp_stream>>) {
        auto& tls = ws->next_layer();
        // The name for SNI and for checking the peer's certificate.
        if (const auto error = ServiceNetwork::setServerName(tls.native_handle(), url.host())) {
            state->abort = nullptr;
            state->fail(error);
            co_return;
        }
        tls.set_verify_callback(asio::ssl::host_name_verification(url.host()));
        tcp.expires_after(ServiceNetwork::stepTimeout);
        auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::client, asTuple);
        if (handshakeError) {
            state->abort = nullptr;
            state->fail(handshakeError);
            co_return;
        }
    }
    // From here the WebSocket keeps its own time.
    tcp.expires_never();
    // Beast's handshake timeout takes over from the TCP deadline; with no idle timeout and no
    // keep-alive pings, a quiet service is never dropped for silence.
    ws->set_option(
        websocket::stream_base::timeout{ServiceNetwork::stepTimeout, websocket::stream_base::none(), false});
    // A larger message makes the read fail instead of being buffered.
    ws->read_message_max(ServiceNetwork::maximumMessageBytes);
    auto [handshakeError] = co_await ws->async_handshake(url.hostHeader(), url.target(), asTuple);
    state->abort = nullptr;
    if (handshakeError) {
        state->fail(handshakeError);
        co_return;
    }

    state->open = true;
    // A raw pointer, turned into a shared_ptr only when spawning: a shared_ptr captured here would
    // keep the state alive through its own member.
    state->startWriter = [state = state.get(), ws] {
        asio::co_spawn(state->strand, writeQueued(state->shared_from_this(), ws), asio::detached);
    };
    state->kickWriter();

    // A message is read only when a receiver asks for one: what the service sends meanwhile
    // waits in the network, which slows the service down, instead of in the host's memory.
    // Once a close is under way the reader reads on, to see the service's close, and drops
    // what comes before it.
    auto wake = std::make_shared<asio::steady_timer>(state->strand);
    // The timer set to the far future is only a signal: cancelling it ends the wait below.
    state->wakeReader = [wake] { wake->cancel(); };
    beast::flat_buffer buffer;
    for (;;) {
        // Once a close is asked for, the reader no longer waits for demand and reads on every
        // turn.
        while (!state->readWanted && !state->closeCode) {
            wake->expires_at(asio::steady_timer::time_point::max());
            (void)co_await wake->async_wait(asTuple);
        }
        // Cleared before reading, so each `wantRead` buys exactly one read.
        state->readWanted = false;
        auto [readError, read] = co_await ws->async_read(buffer, asTuple);
        // A read error is the loop's only way out; a close from either side also ends the read
        // with an error, which becomes the failure later receives get.
        if (readError) {
            state->fail(readError);
            break;
        }
        if (!state->closeCode) {
            state->deliver(
                WebSocketClient::Message{ws->got_binary(), beast::buffers_to_string(buffer.data())});
        }
        // Emptied so each message starts on an empty buffer.
        buffer.consume(buffer.size());
    }
    // Cleared so `kickWriter` and `wantRead` no longer reach the finished socket.
    state->open = false;
    state->outbox.clear();
    state->startWriter = nullptr;
    state->wakeReader = nullptr;
}

asio::awaitable<void> run(std::shared_ptr<State> state) {
    const ServiceURL& url = state->url;
    if (!url.isWebSocket()) {
        state->deliver(std::string(serviceTexts::unsupportedURL));
        co_return;
    }
    // One deadline for the whole resolution, whatever number of lookups it takes.
    const auto deadline = asio::steady_timer::clock_type::now() + ServiceNetwork::stepTimeout;
    auto [resolveError, endpoints] = co_await resolveHost(url.host(), url.port(), deadline);
    if (resolveError) {
        state->fail(resolveError);
        co_return;
    }
    // A close that came during resolution ends here, since no `abort` exists yet to call.
    if (state->closeCode) {
        state->fail(asio::error::operation_aborted);
        co_return;
    }
    if (url.isSecure()) {
        using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        auto ws = std::make_shared<Socket>(state->strand, ServiceNetwork::tlsContext());
        co_await talk(state, ws, std::move(endpoints));
    } else {
        using Socket = websocket::stream<beast::tcp_stream>;
        auto ws = std::make_shared<Socket>(state->strand);
        co_await talk(state, ws, std::move(endpoints));
    }
}

} // namespace

// Both the coroutine and the client hold the state, so the connection runs on its own; dropping
// the client only asks for a close.
std::shared_ptr<WebSocketClient> WebSocketClient::open(const asio::any_io_executor& executor,
                                                       ServiceURL url) {
    auto state = std::make_shared<State>(executor, std::move(url));
    asio::co_spawn(state->strand, run(state), asio::detached);
    return std::shared_ptr<WebSocketClient>(new WebSocketClient(state));
}

WebSocketClient::~WebSocketClient() {
    // Close code 1001; ignored if a close was already asked for.
    close(static_cast<std::uint16_t>(websocket::close_code::going_away));
}

// Hands out the oldest inbox message, else the recorded failure, at once; otherwise registers as
// the waiter and asks the reader for one message. Messages come before the failure, so nothing
// read before an error is lost.
asio::awaitable<WebSocketClient::Received> WebSocketClient::receive() {
    auto state = state_;
    // Named, not written inside the co_await: g++ 12 destroys a closure temporary of a co_await
    // expression twice.
    auto initiation = [state](auto handler) {
        std::unique_lock lock(state->mutex);
        std::optional<Received> ready;
        if (!state->inbox.empty()) {
            ready = std::move(state->inbox.front());
            state->inbox.pop_front();
        } else if (state->failure) {
            ready = *state->failure;
        }
        if (ready) {
            lock.unlock();
            PendingCompletion<Received>(std::move(handler)).complete({}, std::move(*ready));
            return;
        }
        const auto id = ++state->lastWaiterID;
        // The cancellation hook takes back the waiter only when it still carries this id.
        abortOnCancellation<Received>(handler, state, [id](auto& owner) {
            PendingCompletion<Received> taken;
            if (owner.waiter && owner.waiter->first == id) {
                taken = std::move(owner.waiter->second);
                owner.waiter.reset();
            }
            return taken;
        });
        state->waiter.emplace(id, PendingCompletion<Received>(std::move(handler)));
        lock.unlock();
        // Posted because `readWanted` and the reader's wake-up belong to the strand.
        asio::post(state->strand, [state] { state->wantRead(); });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, Received)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

void WebSocketClient::send(std::string text) {
    asio::post(state_->strand, [state = state_, text = std::move(text)]() mutable {
        // Text sent after a close was asked for is dropped.
        if (state->closeCode)
            return;
        state->outbox.push_back(std::move(text));
        state->kickWriter();
    });
}

void WebSocketClient::close(std::uint16_t code) {
    asio::post(state_->strand, [state = state_, code] {
        // Only the first close counts. On an open connection it queues the close frame and keeps
        // the reader going to see the reply; while connecting it cancels the attempt; during
        // resolution `run` sees `closeCode` once the lookup ends.
        if (state->closeCode)
            return;
        state->closeCode = code;
        if (state->open) {
            state->kickWriter();
            state->wantRead();
        } else if (state->abort) {
            state->abort();
        }
    });
}

} // namespace quorlin
