/*
 * Runs a command through /bin/sh -c in a new pseudo-terminal and counts the bytes read from the
 * master until read returns 0 or fails. The time runs from before forkpty to the end of reading,
 * and the child is reaped afterwards.
 */
#include "LocalPty.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace quorlin::bench {

LocalPty::Run LocalPty::readAll(const std::string& command) {
    int master = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        throw std::runtime_error("forkpty failed");
    // In the child, exec replaces the process; _exit(127) runs only if exec fails.
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Run run;
    std::vector<char> buffer(65536);
    while (true) {
        const auto n = ::read(master, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // EIO once the child and every holder of the replica have gone.
        if (n <= 0)
            break;
        run.bytes += n;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    return run;
}

} // namespace quorlin::bench
