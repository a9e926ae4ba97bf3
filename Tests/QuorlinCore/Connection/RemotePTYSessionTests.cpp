#include "QuorlinCore/Connection/RemotePTYSession.hpp"

#include "Support/SessionRecorder.hpp"
#include "Support/SshServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace quorlin {
namespace {

using namespace std::chrono_literals;

// One sshd on 127.0.0.1 for the whole suite: starting one takes a moment.
class RemotePTYSessionTest : public testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new support::SshServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->isRunning())
            server_->start();
        char pattern[] = "/tmp/remote-pty-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::unique_ptr<RemotePTYSession> session(const std::filesystem::path& folder,
                                              AgentKind kind = AgentKind::claude) {
        const RemoteHostConfig host{Uuid::random(), "loopback", true,
                                    ConnectionConfig::sshPTY(server_->host(), server_->user()), std::nullopt};
        return std::make_unique<RemotePTYSession>(Uuid::random(), kind, host, folder,
                                                  SshClient{server_->sshWrapper().string()});
    }

    static support::SshServer* server_;
    std::filesystem::path folder_;
};

support::SshServer* RemotePTYSessionTest::server_ = nullptr;

// The first output of a session waits for ssh to connect and the remote login shell to read its
// profile, which on a loaded two-core machine can take well over a minute.
constexpr std::chrono::seconds connectTimeout{150};

// Waits until a process with exactly this command line (arguments joined by NUL) runs.
bool waitForProcess(const std::string& commandLine) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string text;
            // A process that ends while it is read fails the read (ESRCH): it is not the one.
            try {
                std::ifstream file(entry.path() / "cmdline");
                text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            } catch (const std::exception&) {
                continue;
            }
            if (!text.empty() && text.back() == '\0')
                text.pop_back();
            if (text == commandLine)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(RemotePTYSessionTest, RemoteTerminalRunsCommandsAndStopFinishes) {
    auto remote = session(folder_);
    support::SessionRecorder recorder;
    remote->setOnRawOutput(recorder.raw());
    remote->startTerminal(recorder.events());
    EXPECT_EQ(recorder.snapshot().front().message, "Terminal @ loopback");
    remote->write(std::string_view("echo remote-$((40+2)); pwd\n"));
    ASSERT_TRUE(recorder.waitForOutput("remote-42", connectTimeout)) << recorder.output();
    EXPECT_TRUE(recorder.waitForOutput(folder_.string()));

    // A start right after a stop waits for the first client's end; the runs never mix.
    remote->stop();
    remote->startTerminal(recorder.events());
    EXPECT_EQ(support::lifecycle(recorder.snapshot()),
              (std::vector<AgentEventKind>{AgentEventKind::started, AgentEventKind::finished,
                                           AgentEventKind::started}));
    remote->write(std::string_view("echo again-$((40+3))\n"));
    ASSERT_TRUE(recorder.waitForOutput("again-43", connectTimeout)) << recorder.output();

    remote->stopAndWait();
    EXPECT_EQ(support::lifecycle(recorder.snapshot()).back(), AgentEventKind::finished);
    EXPECT_FALSE(recorder.waitFor(AgentEventKind::failed, 0s));
}

TEST_F(RemotePTYSessionTest, InterruptEndsTheRemoteProgramAndTheSessionLivesOn) {
    auto remote = session(folder_);
    support::SessionRecorder recorder;
    remote->setOnRawOutput(recorder.raw());
    remote->startTerminal(recorder.events());
    // Markers are computed remotely so that the local echo of the typed line never matches.
    remote->write(std::string_view("echo up-$((1+1))\n"));
    ASSERT_TRUE(recorder.waitForOutput("up-2", connectTimeout)) << recorder.output();
    // An odd duration names this test's sleep among the machine's processes: the remote side is
    // this machine, so the test can see when it runs and interrupt only then.
    const std::string duration = std::to_string(40000 + ::getpid() % 10000);
    remote->write("sleep " + duration + "\n");
    ASSERT_TRUE(waitForProcess(std::string("sleep") + '\0' + duration));
    const auto interruptedAt = std::chrono::steady_clock::now();
    remote->write(std::string_view("\x03"));
    // The remote sleep ends and the remote shell takes the next line, long before the sleep would.
    remote->write(std::string_view("echo still-$((3+3))\n"));
    ASSERT_TRUE(recorder.waitForOutput("still-6", std::chrono::seconds(20))) << recorder.output();
    EXPECT_LT(std::chrono::steady_clock::now() - interruptedAt, 20s);
    EXPECT_FALSE(recorder.waitFor(AgentEventKind::failed, 0s));
    EXPECT_FALSE(recorder.waitFor(AgentEventKind::finished, 0s));
    remote->stopAndWait();
}

TEST_F(RemotePTYSessionTest, HostileFolderNameArrivesAsThatFolderAndRunsNothingElse) {
    const auto hostile = folder_ / "-it's a $(touch pwned) `touch pwned2` \"dir\"; touch pwned3";
    std::filesystem::create_directories(hostile);
    auto remote = session(hostile);
    support::SessionRecorder recorder;
    remote->setOnRawOutput(recorder.raw());
    remote->startTerminal(recorder.events());
    remote->write(std::string_view("pwd; echo listed-$((5+5))\n"));
    ASSERT_TRUE(recorder.waitForOutput("listed-10", connectTimeout)) << recorder.output();
    EXPECT_NE(recorder.output().find(hostile.string()), std::string::npos) << recorder.output();
    remote->stopAndWait();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos) << entry.path();
    }
    // Nothing was created in the remote user's home or the server's working folder either.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(getenv("HOME") ? getenv("HOME") : "/") / "pwned"));
}

TEST_F(RemotePTYSessionTest, RemoteAgentExitAndUnreachableHostFail) {
    {
        // No such tool on the remote side: the remote shell reports 127 through ssh.
        auto remote = session(folder_, AgentKind::cursor);
        support::SessionRecorder recorder;
        remote->start(recorder.events());
        EXPECT_EQ(recorder.snapshot().front().message, "Cursor @ loopback");
        const auto failed = recorder.waitFor(AgentEventKind::failed, connectTimeout);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->message, "loopback session exited with status 127");
    }
    {
        server_->stop();
        auto remote = session(folder_);
        support::SessionRecorder recorder;
        remote->startTerminal(recorder.events());
        const auto failed = recorder.waitFor(AgentEventKind::failed, 20s);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->message, "loopback session exited with status 255");
    }
}

} // namespace
} // namespace quorlin
