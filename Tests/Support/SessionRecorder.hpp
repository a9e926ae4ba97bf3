#pragma once

#include "QuorlinCore/Agent/SessionEventSink.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::support {

// Collects a session's events and raw output from the terminal's threads.
class SessionRecorder {
public:
    SessionEventSink::EventHandler events() {
        return [this](const AgentEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    SessionEventSink::RawOutputHandler raw() {
        return [this](const Bytes& chunk) {
            std::lock_guard lock(mutex_);
            output_.append(asText(chunk));
            changed_.notify_all();
        };
    }

    // Waits until an event of `kind` has arrived; returns the first one. The default bound only
    // ends a failed test; a loaded machine may run the session late.
    std::optional<AgentEvent> waitFor(AgentEventKind kind,
                                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        std::optional<AgentEvent> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (e.kind == kind) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<AgentEvent> snapshot() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // Waits until the raw output contains `text`.
    bool waitForOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AgentEvent> events_;
    std::string output_;
};

// The kinds of the events other than output, in order.
inline std::vector<AgentEventKind> lifecycle(const std::vector<AgentEvent>& events) {
    std::vector<AgentEventKind> kinds;
    for (const auto& event : events) {
        if (event.kind != AgentEventKind::output)
            kinds.push_back(event.kind);
    }
    return kinds;
}

} // namespace quorlin::support
