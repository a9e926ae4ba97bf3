// The quorlin-relay program itself: started with a token in its environment, used by two
// endpoints, stopped by SIGTERM; nothing it prints holds the token or a datagram.

#include "RelayTestClient.hpp"
#include "RunningRelay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace quorlin::relay::testing {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The program with `arguments` and `environment`, its standard output and error in files.
class RelayProgram {
public:
    // `launcher`: a command that runs the program, such as setpriv with its options; none by default.
    RelayProgram(std::vector<std::string> arguments, std::vector<std::string> environment,
                 const std::vector<std::string>& launcher = {}) {
        // mkdtemp replaces the six Xs in place with a unique name and creates the folder, so each
        // program run gets its own stdout and stderr files.
        char pattern[] = "/tmp/quorlin-relay-program-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        // The two inserts put the executable at the front and then the launcher before it, so argv
        // reads launcher words, executable, arguments; with setpriv that is "/usr/bin/setpriv
        // --reuid=65534 ... -- <relay> --listen ...".
        arguments.insert(arguments.begin(), QUORLIN_RELAY_EXECUTABLE);
        arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
        // argv and envp point into the strings of the by-value copies, which stay alive until
        // posix_spawn has handed them to the child.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Only the given entries form the child's environment, so an empty list starts the program
        // with no variables at all, and a token can reach it only through what the test passes.
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The files are opened in the child in place of its stdout and stderr, created or emptied,
        // and readable only by their owner. out() and err() only build paths, so they can be
        // called before the files exist.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // posix_spawn does no PATH search, so argv[0], whether the launcher or the executable,
        // must be a path. It returns an error number rather than setting errno, which is why
        // spawned is checked.
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start quorlin-relay");
    }

    // A program that wait() has not yet reaped is killed and reaped here. wait() sets pid_ to 0,
    // so a finished program's pid is never signalled again. Removing the folder deletes both
    // output files, so read them before the object goes.
    ~RelayProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(folder_);
    }

    fs::path out() const { return folder_ / "stdout"; }
    fs::path err() const { return folder_ / "stderr"; }

    // The WebSocket port the program says it listens on, once it says so.
    std::uint16_t port() const {
        std::uint16_t port = 0;
        // Polls stdout until the phrase is followed by a newline, so the number after it has been
        // written in full.
        RunningRelay::eventually([&] {
            const auto text = contentOf(out());
            const auto at = text.find("listening on ws port ");
            if (at == std::string::npos || text.find('\n', at) == std::string::npos)
                return false;
            // 21 is the length of "listening on ws port ". For "listening on ws port 40123\n",
            // stoi reads 40123 and stops at the newline.
            port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 21)));
            return true;
        });
        return port;
    }

    void signal(int signal) { kill(pid_, signal); }

    // Blocks until the program ends. A normal exit gives its exit status and an end by a signal
    // gives -1, so an expected 0 after SIGTERM means the program handled the signal and exited by
    // itself.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    fs::path folder_;
    // 0 means there is nothing left to kill or reap.
    pid_t pid_ = 0;
};

TEST(RelayProgramTest, ServesWithATokenFromTheEnvironmentAndNeverPrintsIt) {
    const std::string token = "program-token-51ce9";
    // Port 0 for both --listen and --stun lets the system choose free ports. The WebSocket port is
    // then read back from the program's output.
    RelayProgram program({"--listen", "127.0.0.1:0", "--stun", "127.0.0.1:0"},
                         {"QUORLIN_RELAY_TOKEN=" + token});
    const auto port = program.port();
    ASSERT_NE(port, 0);
    {
        RelayTestClient alice(port);
        RelayTestClient bob(port);
        // Both endpoints authenticate with the token from the environment, which shows the program
        // read it from there.
        alice.authenticate(endpointKey(1), token);
        bob.authenticate(endpointKey(2), token);
        const std::string secret = "datagram-content-77";
        alice.send(endpointIdOf(2), Bytes(secret.begin(), secret.end()));
        Bytes storage;
        EXPECT_EQ(bob.receive(storage).source, endpointIdOf(1));

        // A token with one extra character must be closed with 4003, as for a wrong token in the
        // server tests, and must leave "refused" somewhere in the output.
        RelayTestClient stranger(port);
        stranger.sendBinary(
            RelayTestClient::proof(endpointKey(3), stranger.readChallenge().nonce, token + "x"));
        EXPECT_EQ(stranger.closeCode(), 4003);
        // SIGTERM must close each authenticated connection with 1000 and end the program with exit
        // status 0.
        program.signal(SIGTERM);
        EXPECT_EQ(alice.closeCode(), 1000);
        EXPECT_EQ(bob.closeCode(), 1000);
        EXPECT_EQ(program.wait(), 0);
    }
    // Read after wait(), so the output is complete. Both streams are searched together because the
    // checks don't depend on which one a line goes to.
    const auto printed = contentOf(program.out()) + contentOf(program.err());
    EXPECT_NE(printed.find("access token"), std::string::npos) << printed;
    EXPECT_NE(printed.find("refused"), std::string::npos) << printed;
    // The token must appear nowhere, and the prefix "datagram-content" catches even part of the
    // payload.
    EXPECT_EQ(printed.find(token), std::string::npos) << printed;
    EXPECT_EQ(printed.find("datagram-content"), std::string::npos) << printed;
}

TEST(RelayProgramTest, RefusesATokenOnTheCommandLineWithoutEchoingIt) {
    // The refusal exits with 2, the status the command-line cases below expect. It must point to
    // --token-file and never repeat the typed value.
    RelayProgram program({"--token", "typed-token-3e1"}, {});
    EXPECT_EQ(program.wait(), 2);
    const auto printed = contentOf(program.err());
    EXPECT_NE(printed.find("--token-file"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("typed-token-3e1"), std::string::npos) << printed;
}

// What the program prints for a command line it does not run with: the option named as what it
// is, with the usage after it.
TEST(RelayProgramTest, NamesWhatIsWrongWithTheCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string complaint;
    };
    // Each complaint must be followed directly by the usage. "--bogus 7" still names the option
    // rather than its value, and a valid --listen before "-x" doesn't hide the bad option.
    const std::vector<Case> cases{
        {{"--bogus"}, "quorlin-relay: unknown option \"--bogus\"\n"},
        {{"--bogus", "7"}, "quorlin-relay: unknown option \"--bogus\"\n"},
        {{"--listen", "127.0.0.1:0", "-x"}, "quorlin-relay: unknown option \"-x\"\n"},
        {{"stray"}, "quorlin-relay: unknown argument \"stray\"\n"},
        {{"--listen"}, "quorlin-relay: --listen needs a value\n"},
        {{"--stun", "127.0.0.1:0", "--idle-timeout"}, "quorlin-relay: --idle-timeout needs a value\n"},
    };
    for (const auto& c : cases) {
        RelayProgram program(c.arguments, {});
        // back() is printed only to tell the cases apart when one fails.
        EXPECT_EQ(program.wait(), 2) << c.arguments.back();
        const auto printed = contentOf(program.err());
        EXPECT_TRUE(printed.starts_with(c.complaint + "Usage: quorlin-relay")) << printed;
        // Complaints and usage go to stderr only.
        EXPECT_EQ(contentOf(program.out()), "");
    }
}

TEST(RelayProgramTest, PrintsItsVersionAndItsUsage) {
    {
        RelayProgram program({"--version"}, {});
        EXPECT_EQ(program.wait(), 0);
        const auto printed = contentOf(program.out());
        // Exactly one line on stdout: the name, three dot-separated numbers and a newline.
        EXPECT_TRUE(std::regex_match(printed, std::regex("quorlin-relay [0-9]+\\.[0-9]+\\.[0-9]+\n")))
            << printed;
        EXPECT_EQ(contentOf(program.err()), "");
    }
    {
        // --help goes to stdout with exit status 0 and must list --version.
        RelayProgram program({"--help"}, {});
        EXPECT_EQ(program.wait(), 0);
        const auto printed = contentOf(program.out());
        EXPECT_TRUE(printed.starts_with("Usage: quorlin-relay")) << printed;
        EXPECT_NE(printed.find("--version"), std::string::npos) << printed;
    }
}

// A socket of this test holding a port on 127.0.0.1, so that the program finds it taken.
class TakenPort {
public:
    // Binding to port 0 lets the system choose a free loopback port, and getsockname then reads
    // the chosen one back into address. A stream socket also listens so the port is taken for TCP;
    // a datagram socket needs only the bind.
    explicit TakenPort(int type) : socket_(::socket(AF_INET, type, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (type == SOCK_STREAM && ::listen(socket_, 1) != 0) ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot take a port on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~TakenPort() { ::close(socket_); }
    // Copies are deleted because each copy's destructor would close the same descriptor.
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int socket_;
    std::uint16_t port_ = 0;
};

// Reads the kernel's lowest port an unprivileged user may bind. The test skips the port-443 case
// where this is 443 or less.
std::uint16_t firstUnprivilegedPort() {
    std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int port = 1024;
    file >> port;
    return static_cast<std::uint16_t>(port);
}

// A folder of this test that any user may look into, removed with what it holds.
class OpenFolder {
public:
    OpenFolder() {
        char pattern[] = "/tmp/quorlin-relay-files-XXXXXX";
        path_ = ::mkdtemp(pattern);
        // mkdtemp makes the folder owner-only. Widening it to rwxr-xr-x lets user 65534 reach the
        // token file inside, so any refusal comes from the file's own mode.
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    ~OpenFolder() { fs::remove_all(path_); }
    // Copies are deleted because both would remove the same folder.
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A start that fails for want of a port, an address or a file: one line that names what could
// not be had and why, in words, with the way out; nothing of the libraries the relay is built on.
TEST(RelayProgramTest, SaysWhyItCannotStartInOneLineOfItsOwnWords) {
    // Both sockets live for the whole test, so their ports stay taken while every case runs.
    const TakenPort takenTcp(SOCK_STREAM);
    const TakenPort takenUdp(SOCK_DGRAM);
    // An ordinary user, as the program meets one: the test may run as root, which may use any port
    // and read any file.
    std::vector<std::string> ordinaryUser;
    // Only root is switched: setpriv runs the program as uid and gid 65534 with no extra groups.
    // Otherwise root could bind port 443 and read the mode-000 file, and those cases would not
    // fail.
    if (::geteuid() == 0)
        ordinaryUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // A token file kept from the relay's user, as root's own is (docs/relay.md, "Deployment"): no
    // one but root may read it.
    const OpenFolder files;
    const auto closedToken = files.path() / "token";
    std::ofstream(closedToken) << "closed-token\n";
    // No permission bits at all: a non-root test user can't read the file either, so the case
    // still fails as expected with an empty launcher.
    fs::permissions(closedToken, fs::perms::none);
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> launcher;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases{
        {"a port below 1024",
         {"--listen", "127.0.0.1:443", "--stun", "off"},
         ordinaryUser,
         {"quorlin-relay: cannot listen on 127.0.0.1:443 (TCP): permission denied",
          "a port of 1024 or above with --listen", "--listen 127.0.0.1:8443", "systemctl start quorlin-relay",
          "port 443"}},
        {"a port in use",
         {"--listen", takenTcp.address(), "--stun", "off"},
         {},
         {"quorlin-relay: cannot listen on " + takenTcp.address() +
              " (TCP): another program already uses that port",
          "--listen"}},
        {"an address of another machine",
         {"--listen", "192.0.2.1:8443", "--stun", "off"},
         {},
         {"quorlin-relay: cannot listen on 192.0.2.1:8443 (TCP): this computer has no such address"}},
        {"a STUN port in use",
         {"--listen", "127.0.0.1:0", "--stun", takenUdp.address()},
         {},
         {"quorlin-relay: cannot answer STUN on " + takenUdp.address() +
              " (UDP): another program already uses",
          "--stun off"}},
        {"a certificate that is not there",
         {"--listen", "127.0.0.1:0", "--stun", "off", "--tls-cert", "/nonexistent/fullchain.pem", "--tls-key",
          "/nonexistent/privkey.pem"},
         {},
         {"quorlin-relay: cannot load the TLS certificate chain /nonexistent/fullchain.pem: No such file"}},
        {"a token file that is not there",
         {"--listen", "127.0.0.1:0", "--stun", "off", "--token-file", "/nonexistent/token"},
         {},
         {"quorlin-relay: cannot read the token file /nonexistent/token: No such file or directory"}},
        {"a token file that is a folder",
         {"--listen", "127.0.0.1:0", "--stun", "off", "--token-file", files.path().string()},
         {},
         {"quorlin-relay: cannot read the token file " + files.path().string() + ": Is a directory"}},
        {"a token file the relay's user may not read",
         {"--listen", "127.0.0.1:0", "--stun", "off", "--token-file", closedToken.string()},
         ordinaryUser,
         {"quorlin-relay: cannot read the token file " + closedToken.string() + ": Permission denied"}},
    };
    for (const auto& c : cases) {
        // The case is found by name because it is the only one that depends on the kernel setting.
        // The message keeps the skip visible in the output.
        if (c.name == "a port below 1024" && firstUnprivilegedPort() <= 443) {
            std::cout << "not checked here, where any user may use port 443: " << c.name << "\n";
            continue;
        }
        RelayProgram program(c.arguments, {}, c.launcher);
        // Each failed start must exit with 1, unlike command-line errors, which exit with 2.
        EXPECT_EQ(program.wait(), 1) << c.name;
        const auto printed = contentOf(program.err());
        // Exactly one newline means the whole complaint fits on one line.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.name << ": " << printed;
        for (const auto& words : c.said)
            EXPECT_NE(printed.find(words), std::string::npos) << c.name << ": " << printed;
        // None of these fragments, which would come from the libraries or from a source location,
        // may appear.
        for (const auto* internal : {"boost", "asio", ".hpp", "[system:", " at /"})
            EXPECT_EQ(printed.find(internal), std::string::npos) << c.name << ": " << printed;
        EXPECT_EQ(contentOf(program.out()), "") << c.name;
    }
}

} // namespace
} // namespace quorlin::relay::testing
