/*
 * Runs a program in its own process group, with its standard input and output on pipes and its
 * standard error appended to a file. write, read and readLine retry on EINTR. readLine keeps the
 * bytes after a newline in pendingLine_ for its next call, and read() does not see them. stop and
 * hasEnded both reap the child and set pid_ to -1, which makes later calls do nothing.
 */
#include "ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorlin::bench {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& errorLog,
                           const std::vector<std::string>& extraEnvironment) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of every child; the copies dup2 places on
    // descriptors 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // An empty errorLog discards standard error; otherwise the file is created with mode 0600 and
    // appended to.
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.empty() ? "/dev/null" : errorLog.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that stop() reaches what it started too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Group id 0 makes the child's pid its group id, so -pid_ addresses the group. An empty mask
    // means the child starts with no signals blocked, so SIGTERM reaches it.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    for (const auto& extra : extraEnvironment) {
        // The name keeps its '=', so an extra "PATH=..." removes only "PATH=" entries and not, for
        // example, "PATHEXT=".
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        environment.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // posix_spawnp looks argv[0] up on PATH and returns an error number rather than setting errno.
    const int result = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // A throwing constructor gets no destructor call, so the parent's ends are closed here.
    if (result != 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error("could not start " + arguments[0] + ": " + std::strerror(result));
    }
}

ChildProcess::~ChildProcess() {
    stop();
    if (input_ >= 0)
        ::close(input_);
    if (output_ >= 0)
        ::close(output_);
}

// Loops over partial writes; any error other than EINTR, or a zero-byte write, returns false.
bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(input_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A read error is reported as 0, the same as the end of output.
long ChildProcess::read(char* buffer, std::size_t size) {
    while (true) {
        const auto n = ::read(output_, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

// With "a\nb" pending it returns "a" and keeps "b".
std::string ChildProcess::readLine() {
    while (true) {
        if (const auto newline = pendingLine_.find('\n'); newline != std::string::npos) {
            auto line = pendingLine_.substr(0, newline);
            pendingLine_.erase(0, newline + 1);
            return line;
        }
        char buffer[4096];
        const auto n = read(buffer, sizeof buffer);
        if (n <= 0)
            return {};
        pendingLine_.append(buffer, static_cast<std::size_t>(n));
    }
}

// -1 stops the destructor from closing it again; closing it gives the child end of file on its
// standard input.
void ChildProcess::closeInput() {
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

bool ChildProcess::hasEnded() {
    if (pid_ <= 0)
        return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
    }
    return false;
}

// Polls every 5 ms until graceMs has passed, then sends SIGKILL and waits for the child.
void ChildProcess::stop(int graceMs) {
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (!hasEnded()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace quorlin::bench
