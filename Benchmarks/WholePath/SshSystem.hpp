#pragma once

#include "ChildProcess.hpp"
#include "TerminalSystem.hpp"

#include "Support/SshServer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quorlin::bench {

// ssh -tt to the test harness's sshd on 127.0.0.1: each session is an ssh client whose standard
// output the bench reads; a login shell on the far side. By default each session is a connection
// of its own; with a master connection up, sessions are opened over it.
class SshSystem final : public TerminalSystem {
public:
    explicit SshSystem(const std::string& folder);
    ~SshSystem() override;

    std::string name() const override { return "ssh -tt"; }
    std::unique_ptr<TerminalChannel> open() override;
    // The sshd processes of the connections now open (not the listener, not the shells).
    std::vector<pid_t> serverProcesses() const override;

    // A ControlMaster connection that later sessions share, until stopMaster().
    void startMaster();
    void stopMaster();

private:
    std::string folder_;
    support::SshServer server_;
    std::unique_ptr<ChildProcess> master_;
    std::string controlPath_;
};

// One ssh client process and the thread that reads its output.
class SshChannel final : public TerminalChannel {
public:
    SshChannel(const std::vector<std::string>& arguments, const std::string& log);
    ~SshChannel() override;
    void write(std::string_view bytes) override;
    void close() override;

private:
    ChildProcess process_;
    std::thread reader_;
};

} // namespace quorlin::bench
