/*
 * Runs a real sshd for tests out of a mkdtemp folder that holds its keys, configuration, logs and
 * a wrapper script. The constructor generates both keys, then picks a free loopback port, writes
 * every file that depends on the port through writeConfiguration and launches sshd, trying a new
 * port when launch fails. launch spawns sshd in the foreground and polls until the port accepts
 * connections. stop and the destructor end the listener and every per-connection process it forked
 * through killServerTree, which finds them in /proc with descendantsOf. pid_ is the only running
 * state: positive while the listener lives, -1 otherwise.
 */
#include "Support/SshServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// The test process's environment, passed unchanged to every spawned program.
extern char** environ;

namespace quorlin::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absolute paths, because spawn uses posix_spawn, which does not search PATH.
constexpr const char* sshd = "/usr/sbin/sshd";
constexpr const char* sshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* ssh = "/usr/bin/ssh";

// The server refuses to start without its privilege-separation folder.
constexpr const char* privilegeSeparationDirectory = "/run/sshd";

// Returns the whole file as bytes; a missing or unreadable file gives an empty string rather than
// an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file's content and then sets its mode, 0600 unless asked otherwise; a failed write
// throws before the mode is touched.
void writeFile(const fs::path& path, const std::string& text, fs::perms permissions = fs::perms(0600)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    fs::permissions(path, permissions);
}

// Looks up the effective user, the one sshd sees logging in, so that the client configuration and
// userAtHost name it.
std::string currentUser() {
    const passwd* entry = getpwuid(geteuid());
    if (!entry)
        throw std::runtime_error("the current user has no passwd entry");
    return entry->pw_name;
}

// Builds the null-terminated argv array that posix_spawn expects; the pointers point into the
// given strings, so that vector must outlive this object and stay unchanged.
class ArgumentArray {
public:
    explicit ArgumentArray(const std::vector<std::string>& arguments) {
        for (const auto& a : arguments)
            pointers_.push_back(const_cast<char*>(a.c_str()));
        pointers_.push_back(nullptr);
    }
    char* const* data() const { return pointers_.data(); }

private:
    std::vector<char*> pointers_;
};

// Starts a program with standard input and output on /dev/null and standard error appended to
// `errorLog`; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& arguments, const fs::path& errorLog) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 and 1 go to /dev/null, so a child never reads the test's input or writes into
    // its output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // An empty path sends standard error to /dev/null as well.
    const std::string log = errorLog.empty() ? std::string("/dev/null") : errorLog.string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Closes every inherited descriptor from 3 up in the child, so sockets or pipes the test holds
    // do not stay open in sshd or its children.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child gets an empty signal mask and default dispositions for these signals, so a test
    // runner that blocks or ignores them does not pass that on to sshd or ssh, and SIGTERM still
    // ends them.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ArgumentArray argv(arguments);
    pid_t pid = -1;
    // The first argument is both the program's path and argv[0], so arguments must not be empty.
    const int error =
        posix_spawn(&pid, arguments.front().c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn reports failure in its return value, not in errno.
    return error == 0 ? pid : -1;
}

// Reaps the child, retrying when a signal interrupts the wait; returns its exit code, or -1 when
// it was ended by a signal or waitpid fails.
int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the parent pid, the field after the state in /proc/<pid>/stat. For "812 (sshd: a b) S 811
// ..." the last ')' is found, parsing starts at "S", state becomes 'S' and parent 811. A process
// that vanished gives an empty read and -1.
pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces; the fields after it are fixed.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

} // namespace

// Builds a parent-to-children map from every numeric /proc entry, then walks it depth first from
// `parent`. The result holds children and all further descendants but not `parent` itself; a
// process that ends during the scan reads as parent -1 and is skipped.
std::vector<pid_t> descendantsOf(pid_t parent) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only numeric names are processes; entries such as "self" or "sys" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const pid_t ppid = parentOf(pid);
        if (ppid > 0)
            children.emplace(ppid, pid);
    }
    std::vector<pid_t> found;
    // A stack of pids still to expand; each child found is pushed so that its own children are
    // collected too.
    std::vector<pid_t> pending{parent};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        const auto [begin, end] = children.equal_range(next);
        for (auto it = begin; it != end; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// Binds port 0 on loopback so that the kernel picks a free port, reads it back with getsockname
// and closes the socket; another process may take the port before the caller binds it.
std::uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// A blocking connect that succeeds only while a listener is on the port; the connection is closed
// at once.
bool acceptsConnections(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// -1 covers both a spawn failure and a child ended by a signal.
int runProgram(const std::vector<std::string>& arguments, const fs::path& errorLog) {
    const pid_t pid = spawn(arguments, errorLog);
    return pid < 0 ? -1 : waitForExit(pid);
}

// Every file lives in one fresh folder, so two servers never share keys or configuration. The
// checks run before the folder exists, so a missing sshd or an uncreatable /run/sshd leaves
// nothing behind.
SshServer::SshServer() {
    if (access(sshd, X_OK) != 0 || access(sshKeygen, X_OK) != 0) {
        throw std::runtime_error("sshd and ssh-keygen are needed (package openssh-server)");
    }
    // An existing folder is accepted as it is.
    if (mkdir(privilegeSeparationDirectory, 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error(std::string("cannot create /run/sshd: ") + std::strerror(errno));
    }
    std::string pattern = (fs::temp_directory_path() / "quorlin-sshd-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the folder's real name.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    directory_ = pattern;
    hostKey_ = directory_ / "host_ed25519";
    clientKey_ = directory_ / "client_ed25519";
    knownHosts_ = directory_ / "known_hosts";
    clientConfig_ = directory_ / "ssh_config";
    serverConfig_ = directory_ / "sshd_config";
    logFile_ = directory_ / "sshd.log";
    wrapper_ = directory_ / "ssh";
    user_ = currentUser();

    for (const auto& key : {hostKey_, clientKey_}) {
        // Both keys are ed25519 with an empty passphrase (-N ""), so neither ssh nor sshd ever
        // asks for one; -q keeps ssh-keygen quiet, and its errors go to the server log.
        if (runProgram({sshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "quorlin-test", "-f", key.string()},
                       logFile_) != 0) {
            throw std::runtime_error("ssh-keygen failed: " + log());
        }
    }
    // The client's public key is the only authorized key, so only clientKey_ can log in.
    writeFile(directory_ / "authorized_keys", readFile(clientKey_.string() + ".pub"));

    // A port can be taken between finding it free and the server binding it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port and rewrites the configuration, the known-hosts line and
        // the wrapper, all of which embed the port.
        port_ = freeLoopbackPort();
        writeConfiguration();
        if (launch())
            return;
    }
    // The log is read before the folder that holds it is removed.
    const std::string failure = log();
    fs::remove_all(directory_);
    throw std::runtime_error("sshd did not start: " + failure);
}

SshServer::~SshServer() {
    stop();
    std::error_code ignored;
    // The error_code form of remove_all, so the destructor cannot throw.
    fs::remove_all(directory_, ignored);
}

// Writes the four files that depend on the port. sshd listens on loopback only and keeps its pid
// file in the folder. With StrictModes no it does not reject the key files for the temporary
// folder's ownership or modes. Only public-key login is allowed, with enough startups and sessions
// for tests that open many connections at once.
void SshServer::writeConfiguration() {
    const fs::path authorizedKeys = directory_ / "authorized_keys";
    writeFile(serverConfig_, "ListenAddress 127.0.0.1\n"
                             "Port " +
                                 std::to_string(port_) +
                                 "\n"
                                 "HostKey " +
                                 hostKey_.string() +
                                 "\n"
                                 "AuthorizedKeysFile " +
                                 authorizedKeys.string() +
                                 "\n"
                                 "PidFile " +
                                 (directory_ / "sshd.pid").string() +
                                 "\n"
                                 "StrictModes no\n"
                                 "UsePAM no\n"
                                 "UseDNS no\n"
                                 "PermitRootLogin prohibit-password\n"
                                 "PubkeyAuthentication yes\n"
                                 "PasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\n"
                                 "AllowTcpForwarding yes\n"
                                 "PermitTTY yes\n"
                                 "MaxStartups 100\n"
                                 "MaxSessions 100\n"
                                 "LogLevel VERBOSE\n");
    // The host key as the known-hosts line of this address and port.
    std::istringstream publicKey(readFile(hostKey_.string() + ".pub"));
    // The .pub line is "<type> <key> quorlin-test"; only the first two words are kept.
    std::string type, key;
    publicKey >> type >> key;
    writeFile(knownHosts_, "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n");
    // Settings that must not come from the user's or the system's configuration.
    writeFile(clientConfig_, "Host *\n"
                             "  IdentitiesOnly yes\n"
                             "  IdentityAgent none\n"
                             "  GlobalKnownHostsFile /dev/null\n"
                             "  ControlMaster no\n"
                             "  ControlPath none\n"
                             "  LogLevel ERROR\n"
                             "  User " +
                                 user_ + "\n");
    // Each option is single-quoted for the shell, and "$@" passes the wrapper's own arguments on
    // unchanged after them.
    std::string script = "#!/bin/sh\nexec " + std::string(ssh);
    for (const auto& option : clientOptions())
        script += " '" + option + "'";
    script += " \"$@\"\n";
    // 0700 makes the script executable, for the current user only.
    writeFile(wrapper_, script, fs::perms(0700));
}

std::vector<std::string> SshServer::clientOptions() const {
    // -F with the folder's configuration replaces the user's own; BatchMode makes ssh fail instead
    // of asking for a password or a host confirmation.
    return {"-F", clientConfig_.string(),      "-i", clientKey_.string(),
            "-p", std::to_string(port_),       "-o", "UserKnownHostsFile=" + knownHosts_.string(),
            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes"};
}

void SshServer::start() {
    // The keys and files from construction are reused, so clients holding the old known-hosts line
    // still trust the server.
    if (isRunning())
        return;
    // The same port again: the server sets SO_REUSEADDR, so old connections do not hold it.
    if (!launch())
        throw std::runtime_error("sshd did not come back: " + log());
}

bool SshServer::launch() {
    // -D keeps sshd in the foreground so that pid_ is the listener itself, and -e sends its log to
    // standard error, which spawn appends to logFile_. Returns true once the port accepts a
    // connection within 10 s, polled every 10 ms.
    pid_ = spawn({sshd, "-D", "-e", "-f", serverConfig_.string()}, logFile_);
    if (pid_ < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An sshd that exits before it listens, as on a taken port, is reaped here and reported as
        // a failure, so the constructor can try another port.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (acceptsConnections(port_))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // A server that neither exits nor listens before the deadline is killed together with whatever
    // it forked.
    killServerTree();
    return false;
}

void SshServer::stop() {
    if (isRunning())
        killServerTree();
}

void SshServer::killServerTree() {
    // The listener forks a process (and that one another) per connection, each in a session of
    // its own, so neither a signal to the listener nor to its group ends them. Freeze the whole
    // tree first, so that nothing forks or is re-parented while it is collected, then kill it.
    kill(pid_, SIGSTOP);
    // Three passes over /proc catch children forked after an earlier scan but before their parent
    // was stopped; the set makes each get SIGSTOP once.
    std::set<pid_t> tree;
    for (int pass = 0; pass < 3; ++pass) {
        for (pid_t child : descendantsOf(pid_)) {
            if (tree.insert(child).second)
                kill(child, SIGSTOP);
        }
    }
    // The stopped descendants are killed first, then the listener.
    for (pid_t child : tree)
        kill(child, SIGKILL);
    kill(pid_, SIGKILL);
    // Only the listener is this process's child, so only it is reaped; pid_ is reset so that
    // isRunning turns false.
    waitForExit(pid_);
    pid_ = -1;
}

std::string SshServer::log() const {
    // Read fresh on each call, so it holds everything sshd has written so far; empty before
    // anything is written.
    return readFile(logFile_);
}

// Runs ssh directly, not through the wrapper. ssh's exit status is the remote command's, or 255
// when ssh itself fails, and its errors go to client.log in the folder.
int SshServer::runRemote(const std::string& command) const {
    std::vector<std::string> arguments{ssh};
    for (const auto& option : clientOptions())
        arguments.push_back(option);
    arguments.push_back(userAtHost());
    arguments.push_back(command);
    return runProgram(arguments, directory_ / "client.log");
}

} // namespace quorlin::support
