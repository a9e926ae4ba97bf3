#include "QuorlinCore/Host/BoundedProcess.hpp"

#include "QuorlinCore/Coding/Utf8.hpp"
#include "QuorlinCore/PTY/ChildReaping.hpp"
#include "QuorlinCore/PTY/ChildSpawn.hpp"
#include "QuorlinCore/PTY/Pidfd.hpp"
#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>

extern char** environ;

namespace quorlin::BoundedProcess {
namespace {

using Clock = std::chrono::steady_clock;

// How long a run waits for the end of the output once the program has exited, and for the
// program to go once it has been killed.
constexpr std::chrono::seconds kGracePeriod{1};
constexpr std::size_t kReadChunk = 65536; // bytes

// The state of one run: the program's output pipe and its process-exit descriptor.
struct Run {
    UniqueFd output;
    UniqueFd exitEvent;
    const StopSignal* stop = nullptr;
    std::string data;
    bool endOfOutput = false;
    bool exited = false;
    bool overflowed = false;

    bool stopped() const { return stop != nullptr && stop->raised(); }

    // Reads output and watches for the exit until `done()` holds, `deadline` passes or the run
    // is stopped.
    template <class Done> void pump(Clock::time_point deadline, Done done) {
        char buffer[kReadChunk];
        const int stopEvent = stop != nullptr ? stop->descriptor() : -1;
        // Without a descriptor to wake it, a stop is noticed at the next look.
        const std::int64_t longestWait = stop != nullptr && stopEvent < 0 ? 1'000 : 60'000;
        while (!done() && !overflowed && !stopped()) {
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining.count() <= 0)
                return;
            pollfd fds[3] = {{endOfOutput ? -1 : output.get(), POLLIN, 0},
                             {exited ? -1 : exitEvent.get(), POLLIN, 0},
                             {stopEvent, POLLIN, 0}};
            int ready =
                ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(remaining.count(), longestWait)));
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0)
                continue;
            if (fds[0].revents != 0) {
                ssize_t n = ::read(output.get(), buffer, sizeof buffer);
                if (n > 0) {
                    data.append(buffer, static_cast<std::size_t>(n));
                    overflowed = data.size() > maxOutputBytes;
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    endOfOutput = true;
                }
            }
            if (fds[1].revents != 0)
                exited = true;
        }
    }
};

// Kills a program that has not been reaped (so its id cannot have been reused) and reaps it,
// or leaves it to a later reaping when it does not go within the grace period.
void killAndReap(pid_t pid, int exitEvent) {
    pidfd_send_signal(exitEvent, SIGKILL, nullptr, 0);
    pollfd fd{exitEvent, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kGracePeriod).count()));
    } while (ready < 0 && errno == EINTR);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid)
        reapLater(pid);
}

} // namespace

StopSignal::StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() {
    if (raised_.exchange(true) || !event_.valid())
        return;
    const std::uint64_t one = 1;
    // Never read: the descriptor stays readable for every run that waits on it.
    [[maybe_unused]] const auto written = ::write(event_.get(), &one, sizeof one);
}

std::optional<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                               std::chrono::duration<double> timeout, const StopSignal* stop) {
    if (stop != nullptr && stop->raised())
        return std::nullopt;
    reapAbandonedChildren();
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    Run run;
    run.stop = stop;
    run.output.reset(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    pid_t pid = 0;
    try {
        SpawnFileActions actions;
        SpawnAttributes attributes;
        if (actions.status() != 0 || attributes.status() != 0 || attributes.configureForChild(0) != 0) {
            return std::nullopt;
        }
        int rc = actions.addOpen(0, "/dev/null", O_RDONLY, 0);
        if (rc == 0)
            rc = actions.addDup2(writeEnd.get(), 1);
        if (rc == 0)
            rc = actions.addOpen(2, "/dev/null", O_WRONLY, 0);
        if (rc == 0)
            rc = actions.addCloseFrom(3);
        if (rc != 0)
            return std::nullopt;

        std::vector<std::string> argumentStrings{executable};
        argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
        CStringArray argv(argumentStrings);
        if (::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), environ) !=
            0) {
            return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::max(timeout, std::chrono::duration<double>(0)));
    writeEnd.reset(); // the end of output comes when the program's copies close

    run.exitEvent.reset(pidfd_open(pid, 0));
    if (!run.exitEvent.valid()) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }

    run.pump(deadline, [&] { return run.exited; });
    if (!run.exited || run.overflowed || run.stopped()) {
        killAndReap(pid, run.exitEvent.get());
        return std::nullopt;
    }
    // Output may still be in the pipe, or held open by a process the program left behind.
    run.pump(Clock::now() + kGracePeriod, [&] { return run.endOfOutput; });
    if (run.stopped()) {
        killAndReap(pid, run.exitEvent.get());
        return std::nullopt;
    }

    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    if (run.overflowed || !utf8::isValid(run.data))
        return std::nullopt;
    return std::move(run.data);
}

} // namespace quorlin::BoundedProcess
