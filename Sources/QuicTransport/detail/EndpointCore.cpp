/*
 * Builds an endpoint from validated options, binds its UDP sockets and derives its secrets, then
 * runs the I/O loop that owns all further state. Incoming connections that finish their handshake
 * go straight to a waiting accept, or else into a ready queue charged against a byte budget. Dial
 * attempts report back per group, and the most telling error is kept until the last attempt ends.
 * Shutdown goes in stages: requestClose posts beginShutdown, which fails every waiter and shuts
 * each connection down. The last connectionRemoved then lets maybeFinishShutdown close the sockets
 * and release the work guard, so run() returns.
 */
#include "QuicTransport/detail/EndpointCore.hpp"

#include "QuicTransport/Connection.hpp"
#include "QuicTransport/Errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quictransport::detail {
namespace {

// Throws instead of returning an error, so a bad option fails the constructor before any socket is
// bound. The ALPN must be 1 to 255 bytes: an empty one or one of 256 bytes is refused.
EndpointOptions checked(EndpointOptions options) {
    if (options.alpn.empty() || options.alpn.size() > 255) {
        throw boost::system::system_error(make_error_code(Errc::invalidAlpn));
    }
    if (options.secretKey.size() != EndpointId::size) {
        throw boost::system::system_error(make_error_code(Errc::invalidSecretKey));
    }
    for (const auto& entry : options.relay.map().entries()) {
        if (!isParseableRelayUrl(entry.url)) {
            throw boost::system::system_error(make_error_code(Errc::invalidRelayUrl));
        }
    }
    return options;
}

} // namespace

// Members initialize in declaration order, so options_ is checked before id_ and tls_ read its
// secret key.
EndpointCore::EndpointCore(EndpointOptions options)
    : options_(checked(std::move(options))), id_(EndpointId::fromSecretKey(options_.secretKey)),
      tls_(options_.secretKey, id_), work_(io_.get_executor()), sendBuffer_(new std::uint8_t[sendBufferSize]),
      stunTimer_(io_), addressWatch_(io_, [this] { addressesMayHaveChanged(); }) {
    // gnutls_rnd returns zero on success; anything else aborts construction.
    if (gnutls_rnd(GNUTLS_RND_KEY, retrySecret_.data(), retrySecret_.size()) != 0) {
        throw boost::system::system_error(make_error_code(Errc::internalError));
    }
    // With a relay the endpoint is online once the relay has accepted it.
    online_ = !relayUrl().has_value();
    // Each configured bind address gets its own socket. A bind that throws leaves the constructor,
    // and no fallback to the wildcard sockets is tried.
    if (!options_.bindAddresses.empty()) {
        for (const auto& address : options_.bindAddresses) {
            sockets_.push_back(std::make_unique<UdpSocket>(io_, address));
        }
        // After the sockets: the reset secret depends on the first socket's bound port, and the
        // port mapper needs the bound IPv4 port.
        deriveResetSecret();
        refreshDirectAddresses();
        createPortMapper();
        return;
    }
    // Every interface, both families, on one port where the system allows it.
    sockets_.push_back(std::make_unique<UdpSocket>(io_, UdpEndpoint(boost::asio::ip::address_v4::any(), 0)));
    // Bound to port 0, the IPv4 socket gets its port from the system. IPv6 first tries that same
    // port, then any port. Example: IPv4 gets 51000; if 51000 is taken for IPv6, the second try
    // binds IPv6 on whatever port the system picks. If both tries throw, only the IPv4 socket
    // remains.
    const auto port = sockets_.front()->localEndpoint().port();
    for (const unsigned short candidate : {port, static_cast<unsigned short>(0)}) {
        try {
            sockets_.push_back(
                std::make_unique<UdpSocket>(io_, UdpEndpoint(boost::asio::ip::address_v6::any(), candidate)));
            break;
        } catch (const boost::system::system_error&) {
            // No IPv6 here, or the port is taken in it: the endpoint lives with what it has.
        }
    }
    deriveResetSecret();
    refreshDirectAddresses();
    createPortMapper();
}

void EndpointCore::deriveResetSecret() {
    // Reset tokens come from the endpoint key and the port, so a program restarted on its port
    // still tells the peers of its former connections that those are gone, while another
    // endpoint with the same key on another port (an old instance beside a new one, the two ends
    // of a relay hand-off) cannot end the other's connections.
    static constexpr char label[] = "quictransport stateless reset";
    // With the default binding the first socket is the IPv4 one, so its port is the one that keys
    // the secret.
    const unsigned short port = sockets_.empty() ? 0 : sockets_.front()->localEndpoint().port();
    // The label without its terminating NUL, followed by the port in big-endian order. Example:
    // port 8080 (0x1F90) adds the bytes 0x1F and 0x90.
    std::array<std::uint8_t, sizeof label - 1 + 2> input{};
    std::memcpy(input.data(), label, sizeof label - 1);
    input[sizeof label - 1] = static_cast<std::uint8_t>(port >> 8);
    input[sizeof label] = static_cast<std::uint8_t>(port & 0xff);
    // HMAC-SHA256 keyed with the endpoint's secret key gives exactly the 32 bytes of resetSecret_.
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, options_.secretKey.data(), options_.secretKey.size(),
                         input.data(), input.size(), resetSecret_.data()) != 0) {
        throw boost::system::system_error(make_error_code(Errc::internalError));
    }
}

// Drops the endpoint's own references to connections at the start of destruction, before any
// member is destroyed.
EndpointCore::~EndpointCore() {
    ready_.clear();
    byCid_.clear();
    connections_.clear();
}

// One entry per socket, in socket order, so with the default binding IPv4 comes first.
std::vector<UdpEndpoint> EndpointCore::boundEndpoints() const {
    std::vector<UdpEndpoint> endpoints;
    for (const auto& socket : sockets_) {
        endpoints.push_back(socket->localEndpoint());
    }
    return endpoints;
}

void EndpointCore::run() {
    for (auto& socket : sockets_) {
        // Each socket reports every datagram and then the end of each batch it delivered.
        socket->start(
            [this](UdpSocket& from, const UdpEndpoint& local, const UdpEndpoint& remote,
                   std::span<const std::uint8_t> datagram) { onDatagram(from, local, remote, datagram); },
            [this] { onBatchEnd(); });
    }
    startRelays();
    startAddressWatch();
    if (portMapper_) {
        portMapper_->start();
    }
    for (;;) {
        try {
            // io_.run only returns once no work remains. work_ keeps it alive until
            // maybeFinishShutdown resets the guard, so a normal return means shutdown has
            // finished.
            io_.run();
            break;
        } catch (...) {
            // A handler that throws must not end the endpoint's thread; the loop carries on.
        }
    }
    if (portMapper_) {
        portMapper_->finish(); // a UPnP mapping is removed before the endpoint counts as closed
    }
    // finished_ is set under the mutex that waitFinished waits on, so a waiter cannot miss the
    // notification.
    std::lock_guard lock(finishedMutex_);
    finished_ = true;
    finishedChanged_.notify_all();
}

bool EndpointCore::waitFinished(std::chrono::milliseconds limit) {
    std::unique_lock lock(finishedMutex_);
    // The predicate form ignores spurious wakeups and returns finished_ as it stands when the
    // limit expires.
    return finishedChanged_.wait_for(lock, limit, [this] { return finished_; });
}

bool EndpointCore::submit(std::function<void()> work) {
    // Checking acceptingWork_ under the same mutex that maybeFinishShutdown clears it under means
    // no work is posted after the endpoint stops accepting.
    std::lock_guard lock(submitMutex_);
    if (!acceptingWork_) {
        return false;
    }
    boost::asio::post(io_, std::move(work));
    return true;
}

void EndpointCore::requestClose() {
    std::lock_guard lock(submitMutex_);
    // Idempotent: only the first call posts beginShutdown, and none does once the loop has stopped
    // taking work.
    if (closeRequested_ || !acceptingWork_) {
        return;
    }
    closeRequested_ = true;
    boost::asio::post(io_, [this] { beginShutdown(); });
}

void EndpointCore::accept(ConnectionCompletion completion, std::uint64_t operation) {
    // Queued connections are handed out before the closing check, so ones already waiting can
    // still be taken while shutdown runs.
    if (!ready_.empty()) {
        auto connection = ready_.front();
        unqueue(connection);
        handOut(connection, completion);
        return;
    }
    if (closing_) {
        // No error and a null connection: the endpoint accepts no more connections.
        completion.complete({}, nullptr);
        return;
    }
    acceptWaiters_.push_back({std::move(completion), operation});
}

void EndpointCore::cancel(std::uint64_t operation) {
    // Searches accept, dial, online and address waiters in that order. The first match is
    // completed with operation_aborted and removed, and the function returns at once, so the
    // erased iterator is never used again. An unknown id does nothing.
    for (auto it = acceptWaiters_.begin(); it != acceptWaiters_.end(); ++it) {
        if (it->operation == operation) {
            it->completion.complete(boost::asio::error::operation_aborted, nullptr);
            acceptWaiters_.erase(it);
            return;
        }
    }
    for (const auto& group : dials_) {
        if (group->operation == operation) {
            finishDial(group, boost::asio::error::operation_aborted, nullptr);
            return;
        }
    }
    for (auto it = onlineWaiters_.begin(); it != onlineWaiters_.end(); ++it) {
        if (it->operation == operation) {
            it->completion.complete(boost::asio::error::operation_aborted);
            onlineWaiters_.erase(it);
            return;
        }
    }
    for (auto it = addressWaiters_.begin(); it != addressWaiters_.end(); ++it) {
        if (it->operation == operation) {
            it->completion.complete(boost::asio::error::operation_aborted, EndpointAddress{});
            addressWaiters_.erase(it);
            return;
        }
    }
}

void EndpointCore::handOut(const std::shared_ptr<QuicConnection>& connection,
                           ConnectionCompletion& completion) {
    connection->handedOut = true;
    // The Connection holds the core through shared_from_this, which requires the core itself to be
    // owned by a shared_ptr.
    completion.complete({}, std::shared_ptr<Connection>(new Connection(shared_from_this(), connection)));
}

void EndpointCore::connectionEstablished(const std::shared_ptr<QuicConnection>& connection) {
    // Only dialled connections belong to a dial group; accepted ones reach the user through
    // connectionReady.
    if (connection->role() != QuicConnection::Role::dialler) {
        return;
    }
    auto group = connection->dialGroup();
    if (!group || group->done) {
        // Another address won the race, or the caller gave up.
        connection->closeNow(0, make_error_code(Errc::connectionClosed));
        return;
    }
    finishDial(group, {}, connection);
}

void EndpointCore::releasePending(const std::shared_ptr<QuicConnection>& connection) {
    // countedPending keeps this idempotent, because both connectionReady and connectionClosed call
    // it for the same connection.
    if (!connection->countedPending) {
        return;
    }
    connection->countedPending = false;
    --pendingHandshakes_;
    const auto found = pendingByAddress_.find(connection->sourceAddress);
    if (found == pendingByAddress_.end()) {
        return;
    }
    --found->second.all;
    if (!connection->validatedAddress) {
        --found->second.unvalidated;
    }
    // Removes a source's entry once its last pending handshake ends, so the map only holds
    // addresses with handshakes in progress.
    if (found->second.all == 0) {
        pendingByAddress_.erase(found);
    }
}

std::size_t EndpointCore::queueCharge(const QuicConnection& connection) const noexcept {
    // What an established connection costs while it waits (ngtcp2, GnuTLS, buffers, allocator):
    // about 95 KiB measured on the accepting side, with room to spare.
    constexpr std::size_t connectionCost = 128 * 1024;
    // Example: a connection that has received 10 KiB of stream data is charged 131072 + 10240 =
    // 141312 bytes.
    return connectionCost + connection.streamBytesReceived();
}

void EndpointCore::unqueue(const std::shared_ptr<QuicConnection>& connection) {
    if (!connection->queued) {
        return;
    }
    connection->queued = false;
    queuedBytes_ -= connection->queuedCharge;
    connection->queuedCharge = 0;
    std::erase(ready_, connection);
}

void EndpointCore::queuedConnectionGrew(const std::shared_ptr<QuicConnection>& connection) {
    if (!connection->queued) {
        return;
    }
    const std::size_t charge = queueCharge(*connection);
    // Only the difference from the last charge is added, which keeps queuedBytes_ equal to the sum
    // over ready_.
    queuedBytes_ += charge - connection->queuedCharge;
    connection->queuedCharge = charge;
    if (queuedBytes_ > options_.maxQueuedBytes) {
        // The peer that pushes the queue past its budget is the one turned away.
        unqueue(connection);
        connection->refuse();
    }
}

void EndpointCore::connectionReady(const std::shared_ptr<QuicConnection>& connection) {
    releasePending(connection);
    if (closing_) {
        connection->closeNow(0, make_error_code(Errc::endpointClosed));
        return;
    }
    if (!acceptWaiters_.empty()) {
        auto waiter = std::move(acceptWaiters_.front());
        acceptWaiters_.pop_front();
        handOut(connection, waiter.completion);
        return;
    }
    const std::size_t charge = queueCharge(*connection);
    // The budget applies only to queueing; a waiting accept takes the connection regardless of
    // size. Example: with a 512 KiB budget and 384 KiB queued, a 130 KiB connection would bring it
    // to 514 KiB and is refused.
    if (queuedBytes_ + charge > options_.maxQueuedBytes) {
        connection->refuse();
        return;
    }
    connection->queued = true;
    connection->queuedCharge = charge;
    queuedBytes_ += charge;
    ready_.push_back(connection);
}

void EndpointCore::connectionClosed(const std::shared_ptr<QuicConnection>& connection, ErrorCode reason) {
    releasePending(connection);
    unqueue(connection);
    auto group = connection->dialGroup();
    if (!group || group->done) {
        return;
    }
    // The most telling failure wins: a refusal or a wrong key says more than a timeout, and a
    // relay that could not be reached says why the relayed attempt timed out.
    if (connection->relayedDial && reason == make_error_code(Errc::handshakeTimeout) &&
        !std::any_of(relays_.begin(), relays_.end(), [](const auto& relay) { return relay->online(); })) {
        reason = make_error_code(Errc::relayUnreachable);
    }
    // A new reason replaces only an empty error, a timeout or noUsableAddress. Example: A times
    // out, then B is refused, then C times out: the group's error ends as the refusal.
    if (!group->error || group->error == make_error_code(Errc::handshakeTimeout) ||
        (group->error == make_error_code(Errc::noUsableAddress))) {
        group->error = reason;
    }
    // The attempt that brings remaining to zero ends the dial with the chosen error.
    if (--group->remaining == 0) {
        finishDial(group, group->error, nullptr);
    }
}

void EndpointCore::connectionRemoved(const std::shared_ptr<QuicConnection>& connection) {
    connections_.erase(connection);
    // Removing the last connection is what lets a pending shutdown finish.
    maybeFinishShutdown();
}

void EndpointCore::beginShutdown() {
    if (closing_) {
        return;
    }
    // Set first, so that accept or waitAddressChange called from inside the completions below sees
    // the endpoint as closing.
    closing_ = true;
    stopRelays();
    for (auto& waiter : onlineWaiters_) {
        waiter.completion.complete(make_error_code(Errc::endpointClosed));
    }
    onlineWaiters_.clear();
    endAddressWaits();
    for (auto& waiter : acceptWaiters_) {
        waiter.completion.complete({}, nullptr);
    }
    acceptWaiters_.clear();
    // Iterates over a copy, so the loop is unaffected if finishDial changes dials_.
    for (const auto& group : std::vector(dials_)) {
        finishDial(group, make_error_code(Errc::endpointClosed), nullptr);
    }
    // Also a copy: shutting a connection down may remove it from connections_.
    const std::vector<std::shared_ptr<QuicConnection>> all(connections_.begin(), connections_.end());
    for (const auto& connection : all) {
        connection->shutdown();
    }
    maybeFinishShutdown();
}

void EndpointCore::maybeFinishShutdown() {
    // Runs once, and only after shutdown has begun and every connection has been removed.
    if (!closing_ || stopped_ || !connections_.empty()) {
        return;
    }
    stopped_ = true;
    for (auto& socket : sockets_) {
        socket->close();
    }
    byCid_.clear();
    ready_.clear();
    queuedBytes_ = 0;
    {
        std::lock_guard lock(submitMutex_);
        // After this, submit and requestClose return without posting anything.
        acceptingWork_ = false;
    }
    // Work queued before this point still runs; then the loop ends.
    work_.reset();
}

} // namespace quictransport::detail
