/*
 * Turns a terminal's output and exit into session events. Handlers are swapped as an immutable
 * pair under the mutex, so callbacks on terminal threads run on a snapshot without the lock.
 * Output goes raw first, then as burst and prompt events.
 */
#include "QuorlinCore/Agent/SessionEventSink.hpp"

#include "QuorlinCore/Agent/OutputMatcher.hpp"
#include "QuorlinCore/Coding/Utf8.hpp"

namespace quorlin {

void SessionEventSink::setOnRawOutput(RawOutputHandler handler) {
    std::lock_guard lock(mutex_);
    // Copies the current pair so the other handler is kept; a callback already holding the old
    // pair finishes with it.
    auto next = std::make_shared<Handlers>(*handlers_);
    next->onRawOutput = std::move(handler);
    handlers_ = std::move(next);
}

void SessionEventSink::setOnEvent(EventHandler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Handlers>(*handlers_);
    next->onEvent = std::move(handler);
    handlers_ = std::move(next);
}

std::shared_ptr<const SessionEventSink::Handlers> SessionEventSink::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void SessionEventSink::send(AgentEventKind kind, std::optional<std::string> message) const {
    const auto current = handlers();
    if (current->onEvent)
        current->onEvent(AgentEvent{sessionID_, kind, std::move(message)});
}

void SessionEventSink::handleOutput(const Bytes& chunk) const {
    const auto current = handlers();
    if (current->onRawOutput)
        current->onRawOutput(chunk);
    if (!current->onEvent)
        return;
    // Only the chunk that flips the flag from false reports output; handleBurstEnd resets it.
    if (!inBurst_.exchange(true))
        current->onEvent(AgentEvent{sessionID_, AgentEventKind::output, std::nullopt});
    // Each chunk is judged alone: one that ends inside a character is not text and gets no
    // prompt detection.
    const std::string_view text = asText(chunk);
    if (!utf8::isValid(text))
        return;
    if (auto prompt = OutputMatcher::pendingPrompt(text)) {
        current->onEvent(AgentEvent{sessionID_, AgentEventKind::needsInput, std::move(*prompt)});
    }
}

void SessionEventSink::handleExit(std::int32_t exitCode, const std::string& failurePrefix) const {
    // A user stop wins over the code: exit 1 after stop() reports finished, otherwise failed with
    // the prefix and "1".
    if (stoppedByUser_ || exitCode == 0) {
        send(AgentEventKind::finished, std::nullopt);
    } else {
        send(AgentEventKind::failed, failurePrefix + std::to_string(exitCode));
    }
}

} // namespace quorlin
