#include "SshSystem.hpp"

#include "ProcessFigures.hpp"
#include "ShellHome.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quorlin::bench {

SshSystem::SshSystem(const std::string& folder) : folder_(folder) {
    // sshd runs a session's command with the user's shell, which Debian's bash treats as a
    // remote shell and so runs the user's ~/.bashrc for, before the command starts the login
    // shell the bench asks for. A shell level of 1 in the session's environment tells bash it
    // is not the top-level shell, so the other systems' shells and this one start alike.
    server_.stop();
    std::ofstream(server_.directory() / "sshd_config", std::ios::app) << "SetEnv SHLVL=1\n";
    server_.start();
    if (server_.runRemote("true") != 0)
        throw std::runtime_error("ssh to the harness's sshd failed: " + server_.log());
}

SshSystem::~SshSystem() {
    stopMaster();
}

std::unique_ptr<TerminalChannel> SshSystem::open() {
    std::vector<std::string> arguments{"ssh"};
    const auto options = server_.clientOptions();
    arguments.insert(arguments.end(), options.begin(), options.end());
    // No escape character: a "~" typed after a newline is the session's, not the client's.
    arguments.insert(arguments.end(), {"-e", "none", "-tt"});
    if (master_)
        arguments.insert(arguments.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=" + controlPath_});
    arguments.push_back(server_.userAtHost());
    // The same login shell and home folder as the other systems' sessions.
    arguments.push_back("HOME=" + shellHome(folder_) + " exec /bin/bash --login -i");
    return std::make_unique<SshChannel>(arguments, folder_ + "/ssh-client.log");
}

std::vector<pid_t> SshSystem::serverProcesses() const {
    // The listener writes its pid file into the harness's folder.
    std::ifstream pidFile(server_.directory() / "sshd.pid");
    pid_t listener = 0;
    pidFile >> listener;
    std::vector<pid_t> found;
    if (listener <= 0)
        return found;
    for (const auto pid : ProcessFigures::descendants(listener)) {
        if (ProcessFigures::name(pid) == "sshd")
            found.push_back(pid);
    }
    return found;
}

void SshSystem::startMaster() {
    if (master_)
        return;
    controlPath_ = folder_ + "/ssh-master.sock";
    std::filesystem::remove(controlPath_);
    std::vector<std::string> arguments{"ssh"};
    const auto options = server_.clientOptions();
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + controlPath_,
                                       server_.userAtHost()});
    master_ = std::make_unique<ChildProcess>(arguments, folder_ + "/ssh-master.log");
    for (int i = 0; i < 1000 && !std::filesystem::exists(controlPath_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(controlPath_))
        throw std::runtime_error("the ssh master connection did not come up");
}

void SshSystem::stopMaster() {
    master_.reset();
    if (!controlPath_.empty())
        std::filesystem::remove(controlPath_);
    controlPath_.clear();
}

SshChannel::SshChannel(const std::vector<std::string>& arguments, const std::string& log)
    : process_(arguments, log) {
    reader_ = std::thread([this] {
        char buffer[65536];
        while (true) {
            const auto n = process_.read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            output_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        output_.end();
    });
}

SshChannel::~SshChannel() {
    close();
    reader_.join();
}

void SshChannel::write(std::string_view bytes) {
    process_.write(bytes);
}

void SshChannel::close() {
    process_.closeInput();
    process_.stop();
}

} // namespace quorlin::bench
