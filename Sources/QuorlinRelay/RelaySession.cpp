/*
 * Drives one relay connection from accept to close as a coroutine: an optional TLS handshake, the
 * HTTP upgrade, a challenge with a fresh nonce, the proof check and a welcome, after which the
 * read loop routes each send-datagram frame to the receiver it finds in the hub's registry. Frames
 * for this connection arrive through deliver(), pass the receiver's bucket and wait in the
 * SendQueue, while writeNext and written keep at most one write in flight, guarded by writing_.
 * One deadline timer bounds the handshake and, once closeWith has started a WebSocket close, the
 * close itself. Every async handler holds a shared_ptr to the session, so the destructor runs
 * after the last handler and hands the counts back to the hub and the source entry.
 */
#include "QuorlinRelay/RelaySession.hpp"

#include "QuorlinRelay/ProofCheck.hpp"
#include "QuorlinRelay/Protocol/RelayFrame.hpp"
#include "QuorlinRelay/Protocol/RelayProof.hpp"
#include "QuorlinRelay/RelayCloseCode.hpp"
#include "QuorlinRelay/RelayHub.hpp"
#include "QuorlinRelay/RelayPeer.hpp"
#include "QuorlinRelay/SendQueue.hpp"
#include "QuorlinRelay/TokenBucket.hpp"
#include "QuorlinRelay/UpgradeRequest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <type_traits>

namespace quorlin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// An upgrade request is a few hundred bytes; anything near this is no endpoint of ours.
constexpr std::size_t requestHeaderLimit = 8 * 1024;

// Templated on the layer below the WebSocket so plain and TLS connections share one body;
// RelayPeer is what the registry hands back to deliver to, replace or shut down a connection.
template <class NextLayer>
class RelaySession final : public RelayPeer, public std::enable_shared_from_this<RelaySession<NextLayer>> {
public:
    // Any layer other than the plain tcp_stream counts as TLS, which adds the TLS handshake in
    // handshake().
    static constexpr bool isTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

    // Members are built in declaration order: hub_ before settings_, which is read through it; ws_
    // before the timers that take its executor; accepted_ before the two buckets that start from
    // it. Reordering the fields breaks these. Args go to the WebSocket stream: a socket, or a
    // tcp_stream plus the TLS context.
    template <class... Args>
    RelaySession(std::shared_ptr<RelayHub> hub, SourceAddresses::Entry& source, std::string peerText,
                 Args&&... args)
        : hub_(std::move(hub)), settings_(hub_->settings()), source_(source),
          ws_(std::forward<Args>(args)...), deadline_(ws_.get_executor()), pace_(ws_.get_executor()),
          accepted_(TokenBucket::Clock::now()),
          bucket_(settings_.rateBytesPerSecond, settings_.burstBytes, accepted_),
          receiverBucket_(settings_.receiverRateBytesPerSecond, settings_.burstBytes, accepted_),
          peerText_(std::move(peerText)),
          queue_(settings_.sendQueue, settings_.queueBudget, hub_->statistics().queuedBytes) {
        // The hub and its counters know the session from here on; the destructor undoes each of
        // these three steps.
        hub_->add(this);
        ++hub_->statistics().connections;
        ++hub_->statistics().unwelcomed;
    }

    // finish() runs first so the id leaves the registry before the counts drop; welcomed_ decides
    // whether the connection still counts as unwelcomed.
    ~RelaySession() override {
        finish();
        if (!welcomed_)
            --hub_->statistics().unwelcomed;
        --hub_->statistics().connections;
        // closed() may erase the source entry when this was its last connection, so source_ is not
        // touched after this line.
        hub_->addresses().closed(source_, welcomed_);
        hub_->remove(this);
    }

    asio::awaitable<void> run() {
        // TLS and the upgrade get a shorter time than the whole handshake: a connection that has
        // not even finished TLS is the cheapest to hold open for an attacker and costs the most.
        armDeadline(accepted_ + settings_.connectTimeout);
        // GCC 12 miscompiles co_await inside conditions: every await is a statement of its own.
        const bool admitted = co_await handshake();
        if (admitted)
            co_await forward();
        // Unregisters once forwarding has ended, so nothing more is delivered here; cancelling the
        // deadline also drops the shared_ptr its handler holds, so the session can be destroyed
        // now rather than when the timer expires.
        finish();
        // A connection that is closing keeps its deadline: the peer may never answer the close.
        if (!closing_)
            deadline_.cancel();
    }

    // Called from a sender's route() on the same thread. A frame is dropped, never waited for, so
    // a slow receiver cannot stall its sender's read loop; each drop counts under its reason.
    void deliver(std::vector<std::uint8_t>&& frame) override {
        auto& statistics = hub_->statistics();
        if (closing_ || !registered_) {
            ++statistics.droppedNoReceiver;
            return;
        }
        // All senders together, whatever their addresses, get this receiver's rate.
        if (!receiverBucket_.take(costOf(frame), TokenBucket::Clock::now())) {
            ++statistics.droppedRate;
            return;
        }
        if (!queue_.push(std::move(frame))) {
            ++statistics.droppedQueueFull;
            return;
        }
        ++statistics.forwarded;
        // If a write is in flight, written() picks the frame up later. During the welcome,
        // writing_ is already true, so the frame waits until handshake() calls writeNext.
        if (!writing_)
            writeNext();
    }

    // registered_ is cleared before the close, so finish() will not release the id that the newer
    // connection has just claimed, and deliver() drops frames still addressed here.
    void replace() override {
        registered_ = false;
        ++hub_->statistics().replaced;
        hub_->logEvent("endpoint " + hexOf(id_) + " at " + peerText_ + " replaced by a newer connection");
        closeWith(replacedByNewer, "replaced by a newer connection");
    }

    // Before the upgrade there is no WebSocket to close, so only the TCP connection ends.
    void shutdown() override {
        if (upgraded_)
            closeWith(websocket::close_code::normal, "relay shutting down");
        else
            closeSocket();
    }

private:
    // What a datagram frame costs in the rate limits: its payload plus the fixed cost per datagram.
    static std::uint64_t costOf(std::span<const std::uint8_t> frame) {
        // The min keeps a frame shorter than its header from wrapping the unsigned subtraction.
        // Such a frame costs just datagramCost (64); one carrying 1,500 payload bytes costs 1,564.
        return frame.size() - std::min(frame.size(), RelayFrame::datagramHeaderSize) +
               RelaySettings::datagramCost;
    }

    // The larger of the biggest authenticate frame and the biggest datagram frame, so one limit
    // serves both the proof read and the forwarding reads.
    std::size_t maxMessage() const {
        return std::max(RelayFrame::authenticateFixedSize + RelayFrame::maxTokenSize,
                        RelayFrame::datagramHeaderSize + settings_.maxDatagram);
    }

    // TLS, the upgrade and the proof. True once the endpoint is registered.
    asio::awaitable<bool> handshake() {
        // Runs under the connect deadline set in run(); when that passes, deadlinePassed closes
        // the socket and this await fails.
        if constexpr (isTls) {
            auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, nothrow);
            if (ec) {
                refused("TLS handshake failed");
                co_return false;
            }
        }
        const bool upgraded = co_await upgrade();
        if (!upgraded)
            co_return false;
        // expires_at aborts the pending connect-deadline wait, whose handler ignores the error.
        // The new deadline is still measured from the accept, not from now.
        armDeadline(accepted_ + settings_.handshakeTimeout);

        // A nonce made for this connection alone goes into the challenge and is passed to the
        // proof check.
        nonce_ = RelayProof::freshNonce();
        const auto challenge = RelayFrame::encode(ChallengeFrame{1, nonce_});
        const auto [challengeError, challengeSize] =
            co_await ws_.async_write(asio::buffer(challenge), nothrow);
        if (challengeError)
            co_return false;

        std::vector<std::uint8_t> frame;
        // The buffer's limit makes an oversized authenticate message fail with message_too_big
        // instead of growing the vector.
        auto buffer = asio::dynamic_buffer(frame, maxMessage());
        const auto [readError, readSize] = co_await ws_.async_read(buffer, nothrow);
        if (readError) {
            if (readError == websocket::error::message_too_big)
                refused("authentication frame too large");
            co_return false;
        }
        // A close started while the read was pending, by shutdown or the deadline, ends the
        // handshake before any proof is checked.
        if (closing_)
            co_return false;
        if (!checkProof(frame))
            co_return false;

        // Registered before the welcome goes out, so an endpoint that has read its welcome is
        // reachable. Datagrams for it wait in the queue until the welcome is written.
        deadline_.cancel();
        welcomed_ = true;
        --hub_->statistics().unwelcomed;
        hub_->addresses().welcomed(source_);
        registered_ = true;
        // writing_ is set before the id is claimed, so deliver() can only queue and never starts a
        // second write beside the welcome.
        writing_ = true;
        // claim gives back the connection that held this id before, which is then closed;
        // endpoints rises only for an id new to the registry.
        if (RelayPeer* previous = hub_->registry().claim(id_, this))
            previous->replace();
        else
            ++hub_->statistics().endpoints;
        const auto welcome =
            RelayFrame::encode(WelcomeFrame{static_cast<std::uint32_t>(settings_.maxDatagram)});
        const auto [welcomeError, welcomeSize] = co_await ws_.async_write(asio::buffer(welcome), nothrow);
        writing_ = false;
        if (welcomeError || closing_)
            co_return false;
        // Drains whatever deliver() queued while the welcome was being written.
        writeNext();
        hub_->logEvent("endpoint " + hexOf(id_) + " connected from " + peerText_);
        co_return true;
    }

    // Reads the upgrade request and accepts it when it is one of ours; else answers and ends.
    asio::awaitable<bool> upgrade() {
        // body_limit(0) refuses any request body and header_limit bounds the header; a parse error
        // ends the connection with no response.
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(requestHeaderLimit);
        parser.body_limit(0);
        const auto [requestError, requestSize] =
            co_await http::async_read(ws_.next_layer(), buffer, parser, nothrow);
        if (requestError)
            co_return false;
        auto request = parser.release();
        const auto verdict = UpgradeRequest::judge(request.target(), websocket::is_upgrade(request),
                                                   request[http::field::sec_websocket_protocol]);
        // A request that is not ours gets 404 or 400, per the verdict, with keep-alive off, and
        // the socket closes whatever the write's result.
        if (verdict != UpgradeRequest::Verdict::upgrade) {
            refused("not a relay upgrade request");
            http::response<http::string_body> response(verdict == UpgradeRequest::Verdict::notFound
                                                           ? http::status::not_found
                                                           : http::status::bad_request,
                                                       request.version());
            response.set(http::field::server, "quorlin-relay");
            response.keep_alive(false);
            response.prepare_payload();
            co_await http::async_write(ws_.next_layer(), response, nothrow);
            closeSocket();
            co_return false;
        }

        // Beast's handshake time applies to the accept (the handshake deadline covers that too) and
        // to the closing handshake.
        ws_.set_option(
            websocket::stream_base::timeout{RelaySettings::closeTimeout, settings_.idleTimeout, true});
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::sec_websocket_protocol, UpgradeRequest::subprotocol);
            response.set(http::field::server, "quorlin-relay");
        }));
        ws_.read_message_max(maxMessage());
        const auto [acceptError] = co_await ws_.async_accept(request, nothrow);
        if (acceptError)
            co_return false;
        // From here on, shutdown and the deadline end the connection through a WebSocket close
        // rather than by dropping TCP; binary(true) makes every message the relay writes binary.
        upgraded_ = true;
        ws_.binary(true);
        co_return !closing_;
    }

    // The close code and reason sent to the peer come from the verdict; the log reason goes only
    // to the refusal log.
    bool checkProof(const std::vector<std::uint8_t>& frame) {
        auto verdict = relay::checkProof(frame, ws_.got_binary(), nonce_, *hub_);
        if (!verdict.accepted) {
            refused(verdict.logReason);
            closeWith(verdict.closeCode, verdict.closeReason);
            return false;
        }
        id_ = verdict.id;
        return true;
    }

    asio::awaitable<void> forward() {
        for (;;) {
            // A fresh vector per message, since route() moves it into the receiver's queue.
            std::vector<std::uint8_t> frame;
            auto buffer = asio::dynamic_buffer(frame, maxMessage());
            auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
            // Any read error ends forwarding, including Beast's idle timeout set in upgrade();
            // run() then unregisters the endpoint.
            if (ec) {
                if (ec == websocket::error::message_too_big)
                    hub_->logRefusal("endpoint " + hexOf(id_) + " at " + peerText_ +
                                     " sent a message above the limit");
                co_return;
            }
            // A connection whose budget, or its address's, is spent is not read until it is paid
            // back: the sender's TCP window closes, and a flood costs the relay no reading at all.
            co_await waitForBudget();
            // Rechecked because a close may have started during the read or the budget wait.
            if (closing_)
                co_return;
            route(std::move(frame));
        }
    }

    // route() charges both the connection's bucket and the address bucket that all connections
    // from one source share. The wait is the longer of their two debts, and the loop measures
    // again after each wait, because other connections from the same address may have charged the
    // shared bucket meanwhile.
    asio::awaitable<void> waitForBudget() {
        for (;;) {
            const auto now = TokenBucket::Clock::now();
            const auto wait = std::max(bucket_.debtClearsIn(now), source_.bucket.debtClearsIn(now));
            if (wait == TokenBucket::Clock::duration::zero() || closing_)
                co_return;
            ++hub_->statistics().heldForBudget;
            // closeWith cancels pace_, so this wait ends early and the next pass sees closing_.
            pace_.expires_after(wait);
            co_await pace_.async_wait(nothrow);
            --hub_->statistics().heldForBudget;
        }
    }

    void route(std::vector<std::uint8_t>&& frame) {
        auto& statistics = hub_->statistics();
        const SendDatagramFrame* send = nullptr;
        RelayFrame::Body body;
        // Text messages, frames that fail to decode and frames of any other type all fall through
        // to the protocolError close.
        if (ws_.got_binary()) {
            try {
                body = RelayFrame::decode(frame);
                send = std::get_if<SendDatagramFrame>(&body);
            } catch (const RelayFrameError&) {
            }
        }
        if (!send) {
            hub_->logRefusal("endpoint " + hexOf(id_) + " at " + peerText_ + " broke the protocol");
            closeWith(protocolError, "expected a send-datagram frame");
            return;
        }
        // maxMessage() also fits the authenticate frame, so a message can pass the read limit and
        // still carry more than maxDatagram; it is checked here.
        if (send->payload.size() > settings_.maxDatagram) {
            hub_->logRefusal("endpoint " + hexOf(id_) + " at " + peerText_ +
                             " sent a datagram above the limit");
            closeWith(websocket::close_code::too_big, "datagram too large");
            return;
        }
        // Charged before the lookup: datagrams to an absent receiver, or to this connection
        // itself, still spend the sender's and the address's budget, and waitForBudget waits that
        // off before the next read.
        const auto now = TokenBucket::Clock::now();
        const std::uint64_t cost = send->payload.size() + RelaySettings::datagramCost;
        bucket_.charge(cost, now);
        source_.bucket.charge(cost, now);
        RelayPeer* receiver = hub_->registry().find(send->destination);
        if (!receiver || receiver == this) {
            ++statistics.droppedNoReceiver;
            return;
        }
        // The frame is given the sender's id in place and handed over without a copy.
        RelayFrame::rewriteForDelivery(frame, id_);
        receiver->deliver(std::move(frame));
    }

    void writeNext() {
        if (queue_.empty() || closing_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The buffer points into queue_.front(), so that frame stays queued until written() pops
        // it; the captured shared_ptr keeps the session alive through the write.
        ws_.async_write(asio::buffer(queue_.front()),
                        [self = this->shared_from_this()](error_code ec, std::size_t) { self->written(ec); });
    }

    void written(error_code ec) {
        // The front is the frame just written. On an error, the frames behind it are dropped too.
        queue_.pop();
        if (ec) {
            writing_ = false;
            queue_.clear(false);
            return;
        }
        writeNext();
    }

    void closeWith(std::uint16_t code, std::string_view reason) {
        if (closing_)
            return;
        closing_ = true;
        // The front is kept only while a write is still reading from it; written() pops it later.
        queue_.clear(writing_);
        websocket::close_reason why;
        why.code = code;
        why.reason.assign(reason.data(), reason.size());
        // The handler drops TCP whether or not the peer answers the close.
        ws_.async_close(why, [self = this->shared_from_this()](error_code) { self->closeSocket(); });
        // Wakes waitForBudget so the read loop can see closing_ and end.
        pace_.cancel();
        // A peer that never answers the close loses its socket soon.
        armDeadline(TokenBucket::Clock::now() + RelaySettings::closeTimeout);
    }

    // Ends the TCP connection; its timers go too, so nothing keeps the connection's slot.
    void closeSocket() {
        // Closing the lowest layer makes pending reads and writes fail, which ends the awaits in
        // run().
        beast::get_lowest_layer(ws_).close();
        deadline_.cancel();
        pace_.cancel();
    }

    void armDeadline(TokenBucket::Clock::time_point at) {
        deadline_.expires_at(at);
        // Only a real expiry reaches deadlinePassed; a rearm or cancel completes the old wait with
        // an error, which is ignored here.
        deadline_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec)
                self->deadlinePassed();
        });
    }

    // During a close: drop TCP. Before the upgrade: count a timeout and drop TCP, as there is no
    // WebSocket to close. After the upgrade, before the welcome: count one and send a timedOut
    // close, which arms the close deadline and lands in the first case if the peer never answers.
    void deadlinePassed() {
        if (closing_ || !upgraded_) {
            if (!closing_) {
                ++hub_->statistics().handshakeTimeouts;
                refused("handshake timeout");
            }
            closeSocket();
            return;
        }
        ++hub_->statistics().handshakeTimeouts;
        refused("handshake timeout");
        closeWith(timedOut, "handshake timeout");
    }

    void refused(const std::string& why) {
        // Every refusal counts here, timeouts and TLS failures included, not only bad proofs.
        ++hub_->statistics().refusedProofs;
        hub_->logRefusal("connection from " + peerText_ + " refused: " + why);
    }

    // Called from run() and from the destructor; clearing registered_ makes the second call do
    // nothing. The registry entry is released only while it still points here, as a newer
    // connection may own the id.
    void finish() {
        if (!registered_)
            return;
        registered_ = false;
        if (hub_->registry().find(id_) == this) {
            hub_->registry().release(id_, this);
            --hub_->statistics().endpoints;
        }
        hub_->logEvent("endpoint " + hexOf(id_) + " at " + peerText_ + " disconnected");
    }

    std::shared_ptr<RelayHub> hub_;
    // A reference into the hub's settings, kept valid by hub_ for the session's whole life.
    const RelaySettings& settings_;
    SourceAddresses::Entry& source_;
    websocket::stream<NextLayer> ws_;
    asio::steady_timer deadline_;
    asio::steady_timer pace_;
    TokenBucket::Clock::time_point accepted_;
    // bucket_ limits what this connection sends; receiverBucket_ limits what all senders together
    // deliver to it.
    TokenBucket bucket_;
    TokenBucket receiverBucket_;
    std::string peerText_;
    RelayNonce nonce_{};
    EndpointKey id_{};
    SendQueue queue_;
    // upgraded_: WebSocket accepted; welcomed_: proof passed and the source's counts moved;
    // registered_: holds its id; writing_: a write in flight; closing_: a close has begun.
    bool upgraded_ = false;
    bool welcomed_ = false;
    bool registered_ = false;
    bool writing_ = false;
    bool closing_ = false;
};

} // namespace

void startRelaySession(asio::ip::tcp::socket socket, std::shared_ptr<RelayHub> hub,
                       SourceAddresses::Entry& source) {
    error_code ec;
    // remote_endpoint can fail on a connection already reset, hence the fallback text.
    const auto remote = socket.remote_endpoint(ec);
    std::string peerText = ec ? std::string("an unknown address")
                              : remote.address().to_string() + ":" + std::to_string(remote.port());
    // Taken before the socket is moved into the stream.
    const auto executor = socket.get_executor();
    if (auto* tls = hub->tls()) {
        // beast::ssl_stream coalesces a frame's header and payload into one TLS record.
        using Session = RelaySession<beast::ssl_stream<beast::tcp_stream>>;
        auto session = std::make_shared<Session>(hub, source, std::move(peerText),
                                                 beast::tcp_stream(std::move(socket)), *tls);
        // The lambda holds the session, so it lives at least until run() completes.
        asio::co_spawn(
            executor, [session]() { return session->run(); }, asio::detached);
    } else {
        using Session = RelaySession<beast::tcp_stream>;
        auto session = std::make_shared<Session>(hub, source, std::move(peerText), std::move(socket));
        asio::co_spawn(
            executor, [session]() { return session->run(); }, asio::detached);
    }
}

} // namespace quorlin::relay
