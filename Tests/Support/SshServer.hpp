#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorlin::support {

// A real OpenSSH server on 127.0.0.1 for tests, with everything it needs in a temporary folder
// of its own: a fresh host key, a client key that it accepts for the current user, its
// configuration, a known-hosts file that trusts exactly its host key, and a client
// configuration. It listens on a free high port and runs until `stop()` or destruction; `start()`
// brings it back on the same port with the same keys (a server that went away and returned).
//
// Tests run as root in CI: the server permits root to log in with a key only. It needs
// /usr/sbin/sshd and ssh-keygen (package openssh-server) and creates /run/sshd when missing.
class SshServer {
public:
    // Generates the keys and configuration and starts the server; throws std::runtime_error
    // with the server's log when it does not come up.
    SshServer();
    ~SshServer();

    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Starts the server again after `stop()`, on the same port. Does nothing while it runs.
    void start();

    // Ends the server and every connection it serves (their processes are killed), so that
    // clients see the connection drop at once. Does nothing when it is stopped.
    void stop();

    bool isRunning() const { return pid_ > 0; }

    std::uint16_t port() const { return port_; }

    // "127.0.0.1".
    std::string host() const { return "127.0.0.1"; }

    // The name of the user the tests run as, which the server lets in with the client key.
    const std::string& user() const { return user_; }

    // user@127.0.0.1.
    std::string userAtHost() const { return user_ + "@" + host(); }

    // The options a client needs before its destination: a configuration that ignores the
    // user's own, -i with the client key, -p with the port, the known-hosts file with strict
    // checking, and batch mode (never a prompt).
    std::vector<std::string> clientOptions() const;

    // An executable that runs /usr/bin/ssh with `clientOptions()` and then its own arguments,
    // replacing itself with ssh (so a signal to it reaches ssh). Stands in for ssh where the code
    // under test takes the ssh executable's path.
    const std::filesystem::path& sshWrapper() const { return wrapper_; }

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& clientKey() const { return clientKey_; }
    const std::filesystem::path& knownHostsFile() const { return knownHosts_; }

    // The server's own log (it logs to standard error, which goes to this file).
    std::string log() const;

    // Runs `ssh <clientOptions()> userAtHost() command` to its end and returns its exit status;
    // a quick way to check that the server lets the client in.
    int runRemote(const std::string& command) const;

private:
    void writeConfiguration();
    bool launch();
    void killServerTree();

    std::filesystem::path directory_;
    std::filesystem::path hostKey_;
    std::filesystem::path clientKey_;
    std::filesystem::path knownHosts_;
    std::filesystem::path clientConfig_;
    std::filesystem::path serverConfig_;
    std::filesystem::path logFile_;
    std::filesystem::path wrapper_;
    std::string user_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The child processes of `parent`, and theirs, read from /proc.
std::vector<pid_t> descendantsOf(pid_t parent);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool acceptsConnections(std::uint16_t port);

// Runs a program (no shell) with standard input and output on /dev/null and its standard error
// appended to `errorLog` (or /dev/null when empty); returns its exit status, or -1 when it could
// not be started or ended by a signal.
int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& errorLog = {});

} // namespace quorlin::support
