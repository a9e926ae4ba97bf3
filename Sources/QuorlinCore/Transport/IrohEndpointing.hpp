#pragma once

#include "QuorlinCore/Transport/IrohNodeAddress.hpp"
#include "QuorlinCore/Transport/IrohStream.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quorlin {

namespace asio = boost::asio;

// One bound transport endpoint: reports its own address, dials other endpoints and accepts
// incoming connections, each with one bidirectional stream. Every asynchronous operation
// honours the cancellation of the awaiting task, as IrohStream's do.
class IrohEndpointing {
public:
    virtual ~IrohEndpointing() = default;

    // The address other endpoints reach this one by; may wait until the endpoint is ready to
    // tell it. Fails only when cancelled.
    virtual asio::awaitable<IrohNodeAddress> localAddress() = 0;

    // Waits until the endpoint's address differs from `current` (its machine joined or left a
    // network) and reports the new one; fails only when cancelled. An endpoint whose address
    // never changes never answers.
    virtual asio::awaitable<IrohNodeAddress> nextLocalAddress(IrohNodeAddress current);

    // Whether a device could reach the endpoint at `address`: false for a live endpoint with no
    // direct address and no relay (its machine has no network).
    virtual bool canBeReachedAt(const IrohNodeAddress& address) const;

    // Opens a connection to the endpoint at `address` and one bidirectional stream on it.
    virtual asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) = 0;

    // The next incoming connection's first stream; null once the endpoint is closed and
    // everything that arrived before has been handed out. A throw concerns one incoming
    // connection only: the caller may ask again.
    virtual asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() = 0;

    // Ends the endpoint without waiting for the shutdown; a waiting or later acceptNext() then
    // answers null.
    virtual void close() = 0;

    // True when the endpoint could not have the port it keeps across restarts (another socket
    // held it) and bound another: devices that kept its former address cannot reach it.
    virtual bool tookAnotherPort() const { return false; }
};

} // namespace quorlin
