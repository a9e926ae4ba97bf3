#include "QuorlinCore/Connection/DefaultTunnelProcessSpawner.hpp"

#include "QuorlinCore/PTY/ChildSpawn.hpp"
#include "QuorlinCore/PTY/Pidfd.hpp"
#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorlin {
namespace {

// util-linux, part of every Debian system; arms the parent-death signal, then runs the rest.
constexpr const char* setprivPath = "/usr/bin/setpriv";
constexpr const char* shellPath = "/bin/sh";

// Between the start and setpriv's prctl the host may die unseen, and the child would then run
// on as an orphan. The shell reads its parent after the signal was armed: when that is no
// longer the host, it ends instead of becoming the tunnel. The program is "$0" and its
// arguments are "$@", so none of them is read as shell text.
std::string parentCheck(pid_t host) {
    return "[ \"$PPID\" = " + std::to_string(host) + " ] || exit 1; exec \"$0\" \"$@\"";
}

// The command line that runs `argv` tied to the life of `host`.
std::vector<std::string> tiedToHost(const std::vector<std::string>& argv, pid_t host) {
    std::vector<std::string> tied{setprivPath, "--pdeathsig", "TERM",           "--",
                                  shellPath,   "-c",          parentCheck(host)};
    tied.insert(tied.end(), argv.begin(), argv.end());
    return tied;
}

// What posix_spawn would say of `path`, which the child only runs after setpriv and the shell.
int checkExecutable(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return EACCES;
    return 0;
}

class ChildTunnelProcess final : public TunnelProcess,
                                 public std::enable_shared_from_this<ChildTunnelProcess> {
public:
    ~ChildTunnelProcess() override {
        if (isRunning())
            sendSignal(SIGKILL);
        if (!waiter_.joinable())
            return;
        // The waiter itself drops the last reference when the owner let go during the
        // termination handler; the child is reaped by then and the thread has nothing left to
        // do but return.
        if (waiter_.get_id() == std::this_thread::get_id()) {
            waiter_.detach();
        } else {
            waiter_.join();
        }
    }

    // Starts `argv` from a thread of its own, which then reaps the child and calls `handler`.
    // Returns 0 once the child runs, or the error number of the failed start.
    int launch(std::vector<std::string> argv, TunnelProcessSpawner::TerminationHandler handler) {
        std::promise<int> started;
        auto result = started.get_future();
        waiter_ = std::thread([this, weak = weak_from_this(), argv = std::move(argv),
                               handler = std::move(handler), started = std::move(started)]() mutable {
            int error = 0;
            try {
                error = spawn(argv);
            } catch (const std::bad_alloc&) {
                error = ENOMEM;
            }
            started.set_value(error);
            if (error != 0)
                return;
            int status = 0;
            pid_t reaped;
            do {
                reaped = waitpid(pid_, &status, 0);
            } while (reaped < 0 && errno == EINTR);
            status_ = reaped < 0 ? -1 : WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
            running_ = false;
            // Not while the object is being destroyed: then nobody wants to hear of it.
            if (auto self = weak.lock()) {
                if (handler)
                    handler(self);
            }
            // `this` may be gone from here on.
        });
        const int error = result.get();
        if (error != 0)
            waiter_.join();
        return error;
    }

    bool isRunning() const override { return running_; }
    std::int32_t terminationStatus() const override { return status_; }
    void terminate() override { sendSignal(SIGTERM); }
    void interrupt() override { sendSignal(SIGINT); }

private:
    // On the waiter thread: starts the child and records its number and pidfd.
    int spawn(const std::vector<std::string>& argv) {
        SpawnFileActions actions;
        SpawnAttributes attributes;
        int error = actions.status() != 0 ? actions.status() : attributes.status();
        if (error == 0)
            error = actions.addOpen(0, "/dev/null", O_RDONLY, 0);
        if (error == 0)
            error = actions.addOpen(1, "/dev/null", O_WRONLY, 0);
        if (error == 0)
            error = actions.addOpen(2, "/dev/null", O_WRONLY, 0);
        if (error == 0)
            error = actions.addCloseFrom(3);
        if (error == 0)
            error = attributes.configureForChild(0);
        if (error != 0)
            return error;
        const CStringArray cArguments(argv);
        pid_t pid = -1;
        error = posix_spawn(&pid, argv.front().c_str(), actions.get(), attributes.get(), cArguments.data(),
                            environ);
        if (error != 0)
            return error;
        pid_ = pid;
        // Before the child can be reaped, so the number cannot belong to another process yet. A
        // kernel without pidfds leaves signals to go by process number.
        pidfd_ = UniqueFd(static_cast<int>(pidfd_open(pid, 0)));
        running_ = true;
        return 0;
    }

    void sendSignal(int signalNumber) {
        // Through the pidfd, so that a signal sent after the child was reaped goes nowhere
        // instead of to a process that reuses its number.
        if (pidfd_.valid()) {
            pidfd_send_signal(pidfd_.get(), signalNumber, nullptr, 0);
        } else if (running_ && pid_ > 0) {
            kill(pid_, signalNumber);
        }
    }

    // Written by the waiter before it reports the start; read-only afterwards.
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::atomic<bool> running_{false};
    std::atomic<std::int32_t> status_{0};
    std::thread waiter_;
};

} // namespace

std::shared_ptr<TunnelProcess>
DefaultTunnelProcessSpawner::spawnTunnel(const std::filesystem::path& executableURL,
                                         const std::vector<std::string>& arguments,
                                         TerminationHandler terminationHandler) {
    if (const int error = checkExecutable(executableURL); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + executableURL.string());

    std::vector<std::string> argv{executableURL.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto process = std::make_shared<ChildTunnelProcess>();
    if (const int error = process->launch(tiedToHost(argv, getpid()), std::move(terminationHandler));
        error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start " + executableURL.string());
    }
    return process;
}

} // namespace quorlin
