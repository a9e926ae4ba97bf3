// The quorlin-relay program itself: started with a token in its environment, used by two
// endpoints, stopped by SIGTERM; nothing it prints holds the token or a datagram.

#include "RelayTestClient.hpp"
#include "RunningRelay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    RelayProgram(std::vector<std::string> arguments, std::vector<std::string> environment) {
        char pattern[] = "/tmp/quorlin-relay-program-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        arguments.insert(arguments.begin(), QUORLIN_RELAY_EXECUTABLE);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start quorlin-relay");
    }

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
        RunningRelay::eventually([&] {
            const auto text = contentOf(out());
            const auto at = text.find("listening on ws port ");
            if (at == std::string::npos || text.find('\n', at) == std::string::npos)
                return false;
            port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 21)));
            return true;
        });
        return port;
    }

    void signal(int signal) { kill(pid_, signal); }

    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    fs::path folder_;
    pid_t pid_ = 0;
};

TEST(RelayProgramTest, ServesWithATokenFromTheEnvironmentAndNeverPrintsIt) {
    const std::string token = "program-token-51ce9";
    RelayProgram program({"--listen", "127.0.0.1:0", "--stun", "127.0.0.1:0"}, {"QUORLIN_RELAY_TOKEN=" + token});
    const auto port = program.port();
    ASSERT_NE(port, 0);
    {
        RelayTestClient alice(port);
        RelayTestClient bob(port);
        alice.authenticate(endpointKey(1), token);
        bob.authenticate(endpointKey(2), token);
        const std::string secret = "datagram-content-77";
        alice.send(endpointIdOf(2), Bytes(secret.begin(), secret.end()));
        Bytes storage;
        EXPECT_EQ(bob.receive(storage).source, endpointIdOf(1));

        RelayTestClient stranger(port);
        stranger.sendBinary(RelayTestClient::proof(endpointKey(3), stranger.readChallenge().nonce, token + "x"));
        EXPECT_EQ(stranger.closeCode(), 4003);
        program.signal(SIGTERM);
        EXPECT_EQ(alice.closeCode(), 1000);
        EXPECT_EQ(bob.closeCode(), 1000);
        EXPECT_EQ(program.wait(), 0);
    }
    const auto printed = contentOf(program.out()) + contentOf(program.err());
    EXPECT_NE(printed.find("access token"), std::string::npos) << printed;
    EXPECT_NE(printed.find("refused"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(token), std::string::npos) << printed;
    EXPECT_EQ(printed.find("datagram-content"), std::string::npos) << printed;
}

TEST(RelayProgramTest, RefusesATokenOnTheCommandLineWithoutEchoingIt) {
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
        EXPECT_EQ(program.wait(), 2) << c.arguments.back();
        const auto printed = contentOf(program.err());
        EXPECT_TRUE(printed.starts_with(c.complaint + "Usage: quorlin-relay")) << printed;
        EXPECT_EQ(contentOf(program.out()), "");
    }
}

TEST(RelayProgramTest, PrintsItsVersionAndItsUsage) {
    {
        RelayProgram program({"--version"}, {});
        EXPECT_EQ(program.wait(), 0);
        const auto printed = contentOf(program.out());
        EXPECT_TRUE(std::regex_match(printed, std::regex("quorlin-relay [0-9]+\\.[0-9]+\\.[0-9]+\n")))
            << printed;
        EXPECT_EQ(contentOf(program.err()), "");
    }
    {
        RelayProgram program({"--help"}, {});
        EXPECT_EQ(program.wait(), 0);
        const auto printed = contentOf(program.out());
        EXPECT_TRUE(printed.starts_with("Usage: quorlin-relay")) << printed;
        EXPECT_NE(printed.find("--version"), std::string::npos) << printed;
    }
}

} // namespace
} // namespace quorlin::relay::testing
