#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/IrohSessionFrameReader.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"

namespace quorlin {

asio::awaitable<void> IrohSession::readLoop(TaskHandle self, std::shared_ptr<IrohStream> stream) {
    IrohSessionFrameReader frames; // the frames not yet complete
    Bytes payload;
    int undecodable = 0; // frames that did not decode while the stream was read as unproven
    const bool host = role_ == Role::host;
    Leave how = Leave::finish; // the peer finished: what was written still reaches it
    try {
        while (!self.isCancelled()) {
            CheckedMutex::assertNotHeld();
            auto chunk = co_await stream->receive();
            if (!chunk || chunk->empty())
                break; // the peer finished sending
            frames.append(*chunk);

            std::uint64_t taken = 0;
            for (;;) {
                std::shared_ptr<const SessionCipher> cipher;
                std::int64_t generation = 0;
                StreamID id;
                bool trusted = true;
                bool refused = false; // took the refusal of an approval it was trusted under
                {
                    std::lock_guard guard(lock_);
                    auto found = streams_.find(stream.get());
                    if (found == streams_.end())
                        break; // detached meanwhile: drop the rest of the chunk
                    cipher = cipher_;
                    generation = approvalGeneration_;
                    id = found->second.id;
                    trusted = !host || found->second.readsAsTrusted();
                    refused = found->second.refusalTaken;
                }

                const auto status =
                    frames.next(trusted ? MessageFraming::maxFrameSize : unprovenFrameLimit, payload);
                if (status == IrohSessionFrameReader::Status::incomplete)
                    break;
                if (status == IrohSessionFrameReader::Status::oversize) {
                    // A peer that proved nothing gets no 16 MiB of the host's memory: it is
                    // dropped before any of the frame is kept. A revoked device that was handed
                    // its refusal may still be sending a paste it began before it knew: its
                    // stream ends behind that refusal, which a finish still delivers.
                    if (!trusted) {
                        detach(stream, refused ? Leave::finish : Leave::abandon);
                        co_return;
                    }
                    // The peer's frames no longer line up; what follows is read as new frames.
                    frames.clear();
                    break;
                }
                ++taken;

                std::optional<MessageCodec::Frame> frame;
                if (isPlausibleFramePayload(payload, cipher.get(),
                                            host ? plainFrameLimit : MessageFraming::maxFrameSize)) {
                    try {
                        frame = MessageCodec::decodeFrameInPlace(payload, cipher.get());
                    } catch (...) {
                        // dropped without a word, as below
                    }
                }
                if (!frame) {
                    // A device that is still unproven sends nothing that fails to decode; one
                    // that does it repeatedly only costs the host work. A revoked device that
                    // types on has been handed its refusal by then, which a finish still
                    // delivers.
                    if (!trusted && ++undecodable >= maxUndecodableUnprovenFrames) {
                        detach(stream, refused ? Leave::finish : Leave::abandon);
                        co_return;
                    }
                    continue;
                }

                if (host && frame->authenticated && frame->message.provesSessionKey()) {
                    PeerProvenHandler proven;
                    bool provedNow = false;
                    {
                        std::lock_guard guard(lock_);
                        auto found = streams_.find(stream.get());
                        // A key replaced since the frame was taken proves nothing.
                        if (approvalGeneration_ == generation && found != streams_.end() &&
                            !found->second.proven) {
                            found->second.proven = true;
                            provedNow = true;
                            proven = onPeerProven_;
                        }
                    }
                    CheckedMutex::assertNotHeld();
                    if (provedNow) {
                        // A device that proved the key may now steer the host's path probes.
                        stream->allowDirectPaths();
                    }
                    if (proven)
                        contain(proven);
                }

                if (auto target = delegate()) {
                    CheckedMutex::assertNotHeld();
                    contain([&] {
                        target->didReceiveWithOrigin(*this, frame->message, frame->authenticated,
                                                     FrameOrigin{id, generation});
                    });
                }
            }

            if (host) {
                std::lock_guard guard(lock_);
                auto found = streams_.find(stream.get());
                if (found != streams_.end()) {
                    found->second.framesTaken += taken;
                    found->second.partialFrame = frames.hasPartial();
                    watchFrameDeadlineLocked(found->second);
                }
            }
        }
    } catch (...) {
        // A failed receive, or the task's cancellation: the stream is done either way. A broken
        // one lets go of what it holds at once; a cancelled one was detached or stopped already.
        if (!self.isCancelled())
            how = Leave::abandon;
    }
    detach(stream, how);
}

// Started when an unproven stream is left holding part of a frame; wakes once per deadline and
// closes the stream when the same frame is still incomplete (no frame was completed since the
// last look). Proven streams carry large frames over slow links and get no deadline.
void IrohSession::watchFrameDeadlineLocked(StreamEntry& entry) {
    if (entry.readsAsTrusted() || !entry.partialFrame ||
        (entry.deadlineWatch && !entry.deadlineWatch.isFinished()))
        return;
    entry.deadlineWatch =
        spawnTask(executor_,
                  [weak = weak_from_this(), stream = entry.stream](TaskHandle self) -> asio::awaitable<void> {
                      std::uint64_t mark = 0;
                      {
                          auto session = weak.lock();
                          if (!session)
                              co_return;
                          std::lock_guard guard(session->lock_);
                          auto found = session->streams_.find(stream.get());
                          if (found == session->streams_.end())
                              co_return;
                          mark = found->second.framesTaken;
                      }
                      for (;;) {
                          Sleep sleep;
                          {
                              auto session = weak.lock();
                              if (!session || self.isCancelled())
                                  co_return;
                              sleep = session->sleep_;
                          }
                          co_await sleep(unprovenFrameDeadline);
                          auto session = weak.lock();
                          if (!session)
                              co_return;
                          bool overdue = false;
                          {
                              std::lock_guard guard(session->lock_);
                              auto found = session->streams_.find(stream.get());
                              if (found == session->streams_.end())
                                  co_return;
                              auto& watched = found->second;
                              if (watched.readsAsTrusted() || !watched.partialFrame) {
                                  watched.deadlineWatch = {}; // the reader starts a new watch when needed
                                  co_return;
                              }
                              overdue = watched.framesTaken == mark;
                              mark = watched.framesTaken;
                          }
                          if (overdue) {
                              session->detach(stream, Leave::abandon);
                              co_return;
                          }
                      }
                  });
}

} // namespace quorlin
