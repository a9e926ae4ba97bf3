/*
 * Joins two endpoints inside the process: pair() builds them and points each at the other,
 * connect() makes a pipe pair, keeps one end and posts the other into the counterpart's inbox, and
 * acceptNext() takes streams from its own inbox until close() finishes it.
 */
#include "QuorlinCore/Transport/LoopbackIrohEndpoint.hpp"

#include "QuorlinCore/Transport/LoopbackPipeStream.hpp"
#include "QuorlinCore/Transport/TransportError.hpp"

namespace quorlin {

LoopbackIrohEndpoint::Pair LoopbackIrohEndpoint::pair(std::string hostID, std::string clientID,
                                                      std::optional<std::string> hostRelayURL) {
    auto host = std::make_shared<LoopbackIrohEndpoint>(
        IrohNodeAddress{std::move(hostID), std::move(hostRelayURL), {}});
    auto client =
        std::make_shared<LoopbackIrohEndpoint>(IrohNodeAddress{std::move(clientID), std::nullopt, {}});
    host->counterpart_ = client;
    client->counterpart_ = host;
    return {host, client};
}

asio::awaitable<IrohNodeAddress> LoopbackIrohEndpoint::localAddress() {
    co_return address_;
}

asio::awaitable<std::shared_ptr<IrohStream>> LoopbackIrohEndpoint::connect(IrohNodeAddress) {
    auto [mine, theirs] = LoopbackPipeStream::pair();
    std::shared_ptr<LoopbackIrohEndpoint> counterpart;
    {
        std::lock_guard guard(lock_);
        // The lock covers only reading the weak link; the post below happens after it is released.
        counterpart = counterpart_.lock();
    }
    // Both pipe ends are dropped here, so nothing reaches the counterpart.
    if (!counterpart)
        throw TransportError(TransportError::Case::notConnected);
    // connect returns without waiting for the counterpart to accept.
    counterpart->inbox_.post(theirs);
    co_return mine;
}

asio::awaitable<std::shared_ptr<IrohStream>> LoopbackIrohEndpoint::acceptNext() {
    auto next = co_await inbox_.next();
    // An empty result from the inbox becomes nullptr, which tells the caller no more streams come.
    co_return next ? *next : nullptr;
}

void LoopbackIrohEndpoint::close() {
    // Only this endpoint's inbox is finished; streams already handed out stay open.
    inbox_.finish();
}

} // namespace quorlin
