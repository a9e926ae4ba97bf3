#include "QuorlinCore/Host/SessionRoutes.hpp"

#include <algorithm>
#include <exception>

namespace quorlin {

void SessionRoutes::setTransports(std::vector<std::shared_ptr<IrohSession>> transports) {
    {
        std::vector<const IrohSession*> live;
        for (const auto& session : transports)
            live.push_back(session.get());
        std::lock_guard guard(inputMutex_);
        liveTransports_ = std::move(live);
    }
    std::lock_guard guard(mutex_);
    // The sessions let go of go after the lock: their last reference may stop them.
    std::swap(transports_, transports);
}

bool SessionRoutes::send(const QuorlinMessage& message) {
    std::lock_guard guard(mutex_);
    return sendLocked(message);
}

bool SessionRoutes::sendLocked(const QuorlinMessage& message) {
    bool backlogged = false;
    for (const auto& session : transports_) {
        try {
            backlogged |= session->sendReportingBacklog(message) == IrohSession::Backlog::aboveHighWater;
        } catch (const std::exception&) {
            // No device can take it now: the message is lost, as on any disconnected link.
        }
    }
    return backlogged;
}

std::uint64_t SessionRoutes::approval() {
    std::lock_guard guard(mutex_);
    return approval_;
}

bool SessionRoutes::sendUnderApproval(const QuorlinMessage& message, std::uint64_t approval) {
    std::lock_guard guard(mutex_);
    if (approval != approval_)
        return false;
    sendLocked(message);
    return true;
}

SessionRoutes::Entry* SessionRoutes::find(const Uuid& id, std::uint64_t serial) {
    const auto it = sessions_.find(id);
    return it == sessions_.end() || it->second.serial != serial ? nullptr : &it->second;
}

void SessionRoutes::add(const Uuid& id, std::uint64_t serial, InputWriter writer) {
    {
        Writer replaced{serial, std::move(writer)};
        std::lock_guard guard(inputMutex_);
        std::swap(writers_[id], replaced);
    }
    Entry entry;
    entry.serial = serial;
    std::lock_guard guard(mutex_);
    sessions_[id] = entry;
}

void SessionRoutes::remove(const Uuid& id, std::optional<std::uint64_t> serial) {
    {
        std::lock_guard guard(inputMutex_);
        const auto it = writers_.find(id);
        if (it != writers_.end() && (!serial || it->second.serial == *serial))
            writers_.erase(it);
    }
    std::lock_guard guard(mutex_);
    const auto it = sessions_.find(id);
    if (it != sessions_.end() && (!serial || it->second.serial == *serial))
        sessions_.erase(it);
}

void SessionRoutes::clear() {
    {
        std::lock_guard guard(inputMutex_);
        writers_.clear();
    }
    std::lock_guard guard(mutex_);
    sessions_.clear();
}

void SessionRoutes::open(const Uuid& id, std::uint64_t serial) {
    std::lock_guard guard(mutex_);
    if (auto* entry = find(id, serial))
        entry->open = true;
}

void SessionRoutes::hold(const Uuid& id) {
    std::lock_guard guard(mutex_);
    if (const auto it = sessions_.find(id); it != sessions_.end())
        it->second.held = true;
}

void SessionRoutes::release(const Uuid& id) {
    std::lock_guard guard(mutex_);
    if (const auto it = sessions_.find(id); it != sessions_.end())
        it->second.held = false;
}

SessionRoutes::Output SessionRoutes::sendOutput(const Uuid& id, std::uint64_t serial, const Bytes& chunk) {
    std::lock_guard guard(mutex_);
    auto* entry = find(id, serial);
    if (entry == nullptr)
        return Output::dropped;
    if (!entry->open || entry->held || entry->queued > 0) {
        ++entry->queued;
        return Output::queue;
    }
    if (!sendLocked(QuorlinMessage::terminalFrame({id, chunk})))
        return Output::sent;
    // The reader goes on until the main executor has paused it: the chunks it reads meanwhile
    // wait on the main executor under the session's output credit, which bounds them.
    entry->held = true;
    return Output::sentAndHeld;
}

bool SessionRoutes::sendEvent(const Uuid& id, std::uint64_t serial, const QuorlinMessage& message) {
    std::lock_guard guard(mutex_);
    auto* entry = find(id, serial);
    if (entry == nullptr || !entry->open || entry->held || entry->queued > 0)
        return false;
    // A backlog it finds is met by the session's next chunk, which finds it too.
    sendLocked(message);
    return true;
}

std::optional<bool> SessionRoutes::sendQueuedOutput(const Uuid& id, std::uint64_t serial,
                                                    const Bytes& chunk) {
    std::lock_guard guard(mutex_);
    auto* entry = find(id, serial);
    if (entry == nullptr)
        return std::nullopt;
    const bool backlogged = sendLocked(QuorlinMessage::terminalFrame({id, chunk}));
    --entry->queued;
    return backlogged;
}

void SessionRoutes::passApprovalChange() {
    // Input and output are handed on under these locks only: taking each once waits for what
    // began before the change. They are never held together.
    { std::lock_guard guard(inputMutex_); }
    std::lock_guard guard(mutex_);
    ++approval_;
}

void SessionRoutes::receivedQueued() {
    std::lock_guard guard(inputMutex_);
    ++receivedQueued_;
}

void SessionRoutes::receivedHandled() {
    std::lock_guard guard(inputMutex_);
    --receivedQueued_;
}

bool SessionRoutes::writeInput(const IrohSession* transport, std::int64_t approvalGeneration,
                               const TerminalFrame& frame) {
    std::lock_guard guard(inputMutex_);
    // A create, close or resize still waiting would be overtaken.
    if (receivedQueued_ > 0)
        return false;
    if (std::find(liveTransports_.begin(), liveTransports_.end(), transport) == liveTransports_.end())
        return false;
    // Looked at under the lock that a change of approval passes through afterwards: a keystroke
    // of a device replaced or revoked meanwhile is either handed to its terminal before that
    // change returns or not at all (what the terminal queues of it goes in after, in order).
    if (transport->currentApprovalGeneration() != approvalGeneration)
        return false;
    const auto it = writers_.find(frame.sessionID);
    if (it == writers_.end() || !it->second.write)
        return false;
    // Under the lock: the main executor takes a terminal out of here before it lets go of it.
    it->second.write(ByteView(frame.data));
    return true;
}

} // namespace quorlin
