// A remote terminal through a real sshd on 127.0.0.1, created by a paired device.

#include "EngineFixture.hpp"

#include "Support/SshServer.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

class RemoteEngine : public EngineFixture {
protected:
    static void SetUpTestSuite() { server_ = new support::SshServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void configureEnvironment(HostController::Environment& environment) override {
        environment.sshClient = SshClient{server_->sshWrapper().string()};
    }

    static support::SshServer* server_;
};

support::SshServer* RemoteEngine::server_ = nullptr;

} // namespace

TEST_F(RemoteEngine, ARemoteTerminalIsListedWithItsHostAndRunsInThisMachinesHomeFolder) {
    const auto hostID = Uuid::random();
    pairDevice();
    controller->saveRemoteHosts({{hostID, "loopback", true,
                                  ConnectionConfig::sshPTY(server_->host(), server_->user()), std::nullopt}});
    ASSERT_TRUE(runUntil([&] { return count<HostListMessage>() == 1; }));
    recorder->clear();

    const auto id = Uuid::random();
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", hostID}));
    ASSERT_TRUE(runUntil([&] { return count<SessionListMessage>() == 1; }));
    const auto received = recorder->received();
    const auto* list = received[0].message.get<SessionListMessage>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->sessions.size(), 1u);
    EXPECT_EQ(list->sessions[0].title, "Terminal \u00B7 loopback");
    EXPECT_EQ(list->sessions[0].kind, SessionKind::terminal);
    EXPECT_EQ(list->sessions[0].workingDirectory, "loopback:" + home.path().string());

    // Typed while the login is still under way, as a person may: the terminals at both ends keep
    // the line until the remote shell reads it. On a loaded two-core machine the login and the
    // shell's profile can take well over a minute, so the bound is generous.
    sendInput(id, "echo remote-$((20+22)) in \"$(pwd)\"\n");
    EXPECT_TRUE(runUntil(
        [&] { return outputOf(id).find("remote-42 in " + home.path().string()) != std::string::npos; }, 150s))
        << outputOf(id);

    recorder->clear();
    device->send(QuorlinMessage::sessionClose({id}));
    EXPECT_TRUE(runUntil([&] { return count<SessionListMessage>() == 2; }, 60s));
    EXPECT_EQ(count<SessionCloseMessage>(), 1u);
}
