// Dialling: racing a peer's direct addresses and its relay, and ending the race.
#include "QuicTransport/detail/EndpointCore.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/RelayPaths.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>

namespace quictransport::detail {
namespace {

// A connect races at most this many direct addresses at once.
constexpr std::size_t maxDialAttempts = 8;

} // namespace

// Starts one QUIC connection for each usable direct address, and one through the relay if that
// relay matches, all in a single DialGroup. The caller's completion moves into the group and fires
// once, through finishDial. Checks that fail before the group exists complete at once with a null
// connection.
void EndpointCore::connect(const EndpointAddress& address, const std::string& alpn,
                           ConnectionCompletion completion, std::uint64_t operation) {
    if (closing_) {
        completion.complete(make_error_code(Errc::endpointClosed), nullptr);
        return;
    }
    // A TLS ALPN protocol name carries a one-byte length and cannot be empty, so only 1 to 255
    // bytes are accepted.
    if (alpn.empty() || alpn.size() > 255) {
        completion.complete(make_error_code(Errc::invalidAlpn), nullptr);
        return;
    }
    std::vector<std::pair<UdpSocket*, UdpEndpoint>> targets;
    for (const auto& text : address.directAddresses) {
        const auto parsed = parseSocketAddress(text);
        if (!parsed) {
            continue;
        }
        // Addresses are unmapped before the duplicate check, so an IPv4-mapped IPv6 form and its
        // plain IPv4 form count as one target.
        const UdpEndpoint target = unmapped(*parsed);
        UdpSocket* socket = socketFor(target);
        const bool seen =
            std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.second == target; });
        // An address is skipped if no socket has its family or if it is already a target; skipped
        // ones do not count toward the cap.
        if (socket == nullptr || seen) {
            continue;
        }
        targets.emplace_back(socket, target);
        if (targets.size() == maxDialAttempts) {
            break;
        }
    }
    // Through the relay as well, when the peer registers with one this endpoint uses.
    std::optional<std::size_t> relaySlot;
    if (address.relayUrl) {
        for (std::size_t slot = 0; slot < relays_.size(); ++slot) {
            if (relays_[slot]->url() == *address.relayUrl) {
                relaySlot = slot;
                break;
            }
        }
    }
    // relayUnreachable means the peer named a relay and this endpoint has relays, but none has
    // that URL. Every other case with nothing to dial is noUsableAddress.
    if (targets.empty() && !relaySlot) {
        completion.complete(make_error_code(address.relayUrl && !relays_.empty() ? Errc::relayUnreachable
                                                                                  : Errc::noUsableAddress),
                            nullptr);
        return;
    }
    auto group = std::make_shared<DialGroup>();
    group->completion = std::move(completion);
    group->operation = operation;
    std::vector<std::shared_ptr<QuicConnection>> started;
    for (const auto& [socket, target] : targets) {
        try {
            auto connection =
                QuicConnection::dial(*this, *socket, socket->localEndpoint(), target, address.id, alpn, group);
            connections_.insert(connection);
            group->attempts.push_back(connection);
            started.push_back(std::move(connection));
        } catch (const boost::system::system_error& error) {
            // Only the last dial error is kept. It is reported only if no attempt at all could
            // start.
            group->error = error.code();
        }
    }
    if (relaySlot) {
        const UdpEndpoint remote = relayPeerAddress(*relaySlot, address.id);
        // The endpoint chose this peer itself: it is known from the start.
        relayPeers_.know(remote.address().to_v6().to_bytes(), address.id, monotonicNow());
        try {
            // The relayed attempt sends through the first socket but takes the relay slot's local
            // address, so sendOnPath later routes its packets to the relay client.
            auto connection = QuicConnection::dial(*this, *sockets_.front(), relayLocalAddress(*relaySlot), remote,
                                                   address.id, alpn, group);
            connection->relayedDial = true;
            connections_.insert(connection);
            group->attempts.push_back(connection);
            started.push_back(std::move(connection));
        } catch (const boost::system::system_error& error) {
            group->error = error.code();
        }
    }
    group->remaining = started.size();
    if (started.empty()) {
        group->completion.complete(group->error, nullptr);
        return;
    }
    dials_.push_back(group);
    // All attempts exist before any sends, so an early failure cannot end the race too soon.
    for (auto& connection : started) {
        connection->flush();
    }
}

// Only the first call acts; done turns later calls from other attempts into no-ops. The losers
// close with connectionClosed when there is a winner, or else with the error that ended the group.
void EndpointCore::finishDial(const std::shared_ptr<DialGroup>& group, ErrorCode error,
                              const std::shared_ptr<QuicConnection>& winner) {
    if (group->done) {
        return;
    }
    group->done = true;
    std::erase(dials_, group);
    if (winner) {
        winner->abandonDialGroup();
        handOut(winner, group->completion);
    } else {
        group->completion.complete(error, nullptr);
    }
    for (const auto& weak : group->attempts) {
        // Attempts are held weakly, so ones already destroyed are skipped.
        if (auto attempt = weak.lock(); attempt && attempt != winner) {
            attempt->abandonDialGroup();
            attempt->closeNow(0, winner ? make_error_code(Errc::connectionClosed) : error);
        }
    }
}

} // namespace quictransport::detail
