#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"

namespace quorlin {

asio::awaitable<void> IrohSession::readLoop(TaskHandle self, std::shared_ptr<IrohStream> stream) {
    Bytes buffer; // the frames not yet complete
    try {
        while (!self.isCancelled()) {
            CheckedMutex::assertNotHeld();
            auto chunk = co_await stream->receive();
            if (!chunk || chunk->empty())
                break; // the peer finished sending
            buffer.insert(buffer.end(), chunk->begin(), chunk->end());

            for (const auto& payload : MessageFraming::deframe(buffer)) {
                std::shared_ptr<const SessionCipher> cipher;
                std::int64_t generation = 0;
                StreamID id;
                {
                    std::lock_guard guard(lock_);
                    auto found = streams_.find(stream.get());
                    if (found == streams_.end())
                        break; // detached meanwhile: drop the rest of the chunk
                    cipher = cipher_;
                    generation = approvalGeneration_;
                    id = found->second.id;
                }

                std::optional<MessageCodec::Frame> frame;
                try {
                    frame = MessageCodec::decodeFrame(payload, cipher.get());
                } catch (...) {
                    continue; // undecodable frames are dropped without a word
                }

                if (role_ == Role::host && frame->authenticated && frame->message.provesSessionKey()) {
                    PeerProvenHandler proven;
                    {
                        std::lock_guard guard(lock_);
                        auto found = streams_.find(stream.get());
                        // A key replaced since the frame was taken proves nothing.
                        if (approvalGeneration_ == generation && found != streams_.end() &&
                            !found->second.proven) {
                            found->second.proven = true;
                            proven = onPeerProven_;
                        }
                    }
                    CheckedMutex::assertNotHeld();
                    if (proven)
                        proven();
                }

                if (auto target = delegate()) {
                    CheckedMutex::assertNotHeld();
                    target->didReceiveWithOrigin(*this, frame->message, frame->authenticated,
                                                 FrameOrigin{id, generation});
                }
            }
        }
    } catch (...) {
        // A failed receive, or the task's cancellation: the stream is done either way.
    }
    detach(stream);
}

} // namespace quorlin
