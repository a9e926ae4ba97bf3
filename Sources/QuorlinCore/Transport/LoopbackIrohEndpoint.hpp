#pragma once

#include "QuorlinCore/Transport/AsyncMailbox.hpp"
#include "QuorlinCore/Transport/IrohEndpointing.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorlin {

// One of two endpoints joined inside the process: a connect on one opens a loopback stream
// pair and hands the other end to its counterpart's accept. The address given to connect is
// not consulted. The link between the two is weak: the caller keeps both alive.
class LoopbackIrohEndpoint final : public IrohEndpointing {
public:
    struct Pair {
        std::shared_ptr<LoopbackIrohEndpoint> host;
        std::shared_ptr<LoopbackIrohEndpoint> client;
    };

    // The host's address is (hostID, hostRelayURL, no direct addresses), the client's
    // (clientID, no relay, no direct addresses).
    static Pair pair(std::string hostID, std::string clientID, std::optional<std::string> hostRelayURL);

    explicit LoopbackIrohEndpoint(IrohNodeAddress address) : address_(std::move(address)) {}

    asio::awaitable<IrohNodeAddress> localAddress() override;
    // Throws TransportError(notConnected) once the counterpart is gone.
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) override;
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override;
    void close() override;

private:
    const IrohNodeAddress address_;
    AsyncMailbox<std::shared_ptr<IrohStream>> inbox_;
    std::mutex lock_; // guards counterpart_
    std::weak_ptr<LoopbackIrohEndpoint> counterpart_;
};

} // namespace quorlin
