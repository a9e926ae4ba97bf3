#pragma once

#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Runs a short-lived system program (git, netstat) for a bounded time and hands back what it
// printed on its standard output, or nothing. It blocks its caller: run it from background work,
// never on the main executor.
namespace quorlin::BoundedProcess {

// The most standard output a run collects (bytes). A program that prints more is killed and the
// run gives no result, so an unexpectedly large output never grows the host's memory or a reply
// past what a message can carry.
inline constexpr std::size_t maxOutputBytes = 4 * 1024 * 1024;

// Ends runs early, from any thread: once raised, a run that waits for its program kills it and
// gives none, and a run that has not started its program gives none at once. Stays raised.
class StopSignal {
public:
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    bool raised() const { return raised_.load(); }
    // Readable once raised; -1 when no descriptor could be made (runs then check `raised`
    // at least once a second).
    int descriptor() const { return event_.get(); }

private:
    UniqueFd event_;
    std::atomic<bool> raised_{false};
};

// Runs `executable` (an absolute path; no shell, no PATH search) with `arguments`, the host's
// environment and current folder, standard input and standard error on /dev/null. Returns the
// standard output as text when the program exits with status 0 within `timeout` and its output is
// valid UTF-8 and no larger than maxOutputBytes; none otherwise, with no reason. A program still
// running at the time limit, or when `stop` is raised, is killed with SIGKILL. Blocks for at most
// `timeout` plus 1 second, plus 1 second more after a kill.
std::optional<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                               std::chrono::duration<double> timeout, const StopSignal* stop = nullptr);

} // namespace quorlin::BoundedProcess
