#pragma once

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

// Runs `executable` (an absolute path; no shell, no PATH search) with `arguments`, the host's
// environment and current folder, standard input and standard error on /dev/null. Returns the
// standard output as text when the program exits with status 0 within `timeout` and its output is
// valid UTF-8 and no larger than maxOutputBytes; none otherwise, with no reason. A program still
// running at the time limit is killed with SIGKILL. Blocks for at most `timeout` plus 1 second,
// plus 1 second more after a kill.
std::optional<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                               std::chrono::duration<double> timeout);

} // namespace quorlin::BoundedProcess
