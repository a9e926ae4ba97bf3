/*
 * Builds the two ends of an in-process pipe from two mailboxes crossed between them. What one end
 * sends lands in the other's inbound mailbox, and close() finishes only its own outbound one.
 */
#include "QuorlinCore/Transport/LoopbackPipeStream.hpp"

namespace quorlin {

std::pair<std::shared_ptr<LoopbackPipeStream>, std::shared_ptr<LoopbackPipeStream>>
LoopbackPipeStream::pair() {
    // first carries the first end's sends to the second end, and second carries them back.
    auto first = std::make_shared<Mailbox>();
    auto second = std::make_shared<Mailbox>();
    return {std::make_shared<LoopbackPipeStream>(first, second),
            std::make_shared<LoopbackPipeStream>(second, first)};
}

asio::awaitable<void> LoopbackPipeStream::send(SharedBytes bytes) {
    // The bytes are copied into the mailbox, and a null frame is sent as an empty buffer.
    outbound_->post(bytes ? *bytes : Bytes{});
    co_return;
}

void LoopbackPipeStream::sendNow(SharedBytes bytes, asio::any_io_executor executor,
                                 std::function<void(bool)> done) {
    outbound_->post(bytes ? *bytes : Bytes{});
    // done is posted, never called inside sendNow, and always reports success.
    asio::post(executor, [done = std::move(done)] { done(true); });
}

asio::awaitable<std::optional<Bytes>> LoopbackPipeStream::receive() {
    co_return co_await inbound_->next();
}

void LoopbackPipeStream::close() {
    outbound_->finish();
}

} // namespace quorlin
