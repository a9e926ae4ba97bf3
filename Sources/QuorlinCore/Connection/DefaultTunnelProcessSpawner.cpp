#include "QuorlinCore/Connection/DefaultTunnelProcessSpawner.hpp"

#include "QuorlinCore/PTY/ChildSpawn.hpp"
#include "QuorlinCore/PTY/Pidfd.hpp"
#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorlin {
namespace {

class ChildTunnelProcess final : public TunnelProcess,
                                 public std::enable_shared_from_this<ChildTunnelProcess> {
public:
    ChildTunnelProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    ~ChildTunnelProcess() override {
        if (isRunning())
            sendSignal(SIGKILL);
        if (!waiter_.joinable())
            return;
        // The waiter itself drops the last reference when the owner let go during the
        // termination handler; it has nothing left to do but return.
        if (waiter_.get_id() == std::this_thread::get_id()) {
            waiter_.detach();
        } else {
            waiter_.join();
        }
    }

    // Starts the thread that reaps the child and then calls `handler`.
    void watch(TunnelProcessSpawner::TerminationHandler handler) {
        waiter_ = std::thread([this, weak = weak_from_this(), handler = std::move(handler)] {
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
    }

    bool isRunning() const override { return running_; }
    std::int32_t terminationStatus() const override { return status_; }
    void terminate() override { sendSignal(SIGTERM); }
    void interrupt() override { sendSignal(SIGINT); }

private:
    void sendSignal(int signalNumber) {
        // Through the pidfd, so that a signal sent after the child was reaped goes nowhere
        // instead of to a process that reuses its number.
        if (pidfd_.valid()) {
            pidfd_send_signal(pidfd_.get(), signalNumber, nullptr, 0);
        } else if (running_) {
            kill(pid_, signalNumber);
        }
    }

    const pid_t pid_;
    UniqueFd pidfd_;
    std::atomic<bool> running_{true};
    std::atomic<std::int32_t> status_{0};
    std::thread waiter_;
};

} // namespace

std::shared_ptr<TunnelProcess>
DefaultTunnelProcessSpawner::spawnTunnel(const std::filesystem::path& executableURL,
                                         const std::vector<std::string>& arguments,
                                         TerminationHandler terminationHandler) {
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
        throw std::system_error(error, std::generic_category(), "cannot prepare the tunnel process");

    std::vector<std::string> argv{executableURL.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const CStringArray cArguments(argv);
    pid_t pid = -1;
    error =
        posix_spawn(&pid, executableURL.c_str(), actions.get(), attributes.get(), cArguments.data(), environ);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + executableURL.string());

    // A kernel without pidfds leaves signals to go by process number.
    UniqueFd pidfd(static_cast<int>(pidfd_open(pid, 0)));
    auto process = std::make_shared<ChildTunnelProcess>(pid, std::move(pidfd));
    process->watch(std::move(terminationHandler));
    return process;
}

} // namespace quorlin
