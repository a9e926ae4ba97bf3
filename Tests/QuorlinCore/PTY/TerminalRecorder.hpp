#pragma once

#include "QuorlinCore/PTY/PseudoTerminal.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorlin::testing {

// Collects what a terminal reports, for tests that wait on it. Declare it before the terminal:
// a terminal stopped before its destruction reports the exit afterwards, so such a test also
// waits for that exit.
class TerminalRecorder {
public:
    PseudoTerminal::OutputHandler output() {
        return [this](Bytes chunk) {
            std::lock_guard guard(mutex_);
            text_.append(chunk.begin(), chunk.end());
            ++chunks_;
            changed_.notify_all();
        };
    }

    void attach(PseudoTerminal& terminal) {
        terminal.setOnExit([this](std::int32_t code) {
            std::lock_guard guard(mutex_);
            exits_.push_back(code);
            outputAtExit_ = text_.size();
            changed_.notify_all();
        });
    }

    // The default bound only ends a failed test; a loaded machine may run the program late.
    bool waitForText(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] { return text_.find(needle) != std::string::npos; });
    }

    bool waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] { return !exits_.empty(); });
    }

    std::string text() {
        std::lock_guard guard(mutex_);
        return text_;
    }
    std::vector<std::int32_t> exits() {
        std::lock_guard guard(mutex_);
        return exits_;
    }
    std::size_t outputAtExit() {
        std::lock_guard guard(mutex_);
        return outputAtExit_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        text_.clear();
        exits_.clear();
        chunks_ = 0;
        outputAtExit_ = 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::size_t chunks_ = 0;
    std::vector<std::int32_t> exits_;
    std::size_t outputAtExit_ = 0;
};

// Runs `script` with /bin/sh -c.
inline void startScript(PseudoTerminal& terminal, TerminalRecorder& recorder, const std::string& script) {
    terminal.start("/bin/sh", {"-c", script}, std::nullopt, std::nullopt, recorder.output());
}

// The process id printed after `label` in a script's output, or 0 when it is not there.
inline pid_t numberAfter(const std::string& text, const std::string& label) {
    auto at = text.find(label);
    if (at == std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(text.substr(at + label.size())));
}

} // namespace quorlin::testing
