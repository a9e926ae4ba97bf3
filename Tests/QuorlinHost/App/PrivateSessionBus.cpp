/*
 * Starts a dbus-daemon of its own in a child process and reads the bus address it prints through a
 * pipe; the destructor sends that child SIGTERM and waits for it. When the pipe, the fork or the
 * exec fails, the address stays empty.
 */
#include "PrivateSessionBus.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quorlin::testing {

PrivateSessionBus::PrivateSessionBus() {
    int output[2];
    if (::pipe(output) != 0)
        return;
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end, so --print-address=1 writes there; 127 is
    // the exit status left when exec fails.
    if (pid_ == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    // The daemon prints its address, then a line feed, once it listens.
    std::string line;
    char c;
    // Stops at the line feed or at end of file: with the parent's write end closed, a child that
    // never starts gives end of file and an empty address.
    while (::read(output[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(output[0]);
    address_ = QString::fromStdString(line);
}

PrivateSessionBus::~PrivateSessionBus() {
    // Covers a failed pipe (pid_ still -1) and a failed fork.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

} // namespace quorlin::testing
