#pragma once

#include "QuorlinCore/Transport/AsyncMailbox.hpp"
#include "QuorlinCore/Transport/IrohStream.hpp"

#include <memory>
#include <utility>

namespace quorlin {

// One end of an in-process stream: what it sends, the other end receives, one buffer per
// receive, in order. Each end's close() ends only the direction it sends in. Nothing here
// fails. Used to run transport sessions against each other without a network.
class LoopbackPipeStream final : public IrohStream {
public:
    using Mailbox = AsyncMailbox<Bytes>;

    LoopbackPipeStream(std::shared_ptr<Mailbox> outbound, std::shared_ptr<Mailbox> inbound)
        : outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

    // Two connected ends: a sends to b and b to a.
    static std::pair<std::shared_ptr<LoopbackPipeStream>, std::shared_ptr<LoopbackPipeStream>> pair();

    asio::awaitable<void> send(SharedBytes bytes) override;
    bool sendsAtOnce() const override { return true; }
    void sendNow(SharedBytes bytes, asio::any_io_executor executor, std::function<void(bool)> done) override;
    asio::awaitable<std::optional<Bytes>> receive() override;
    void close() override;

private:
    std::shared_ptr<Mailbox> outbound_;
    std::shared_ptr<Mailbox> inbound_;
};

} // namespace quorlin
