/*
 * Checks the pure helpers that build a remote terminal's command line, and which host connections
 * a RemotePTYSession accepts, without starting any process. shellQuoted wraps text for a POSIX
 * shell. agentCommand and loginShellCommand build a "cd then exec" line from the quoted folder.
 * sshArguments places that line after fixed ssh options. The constructor is then tried with each
 * connection kind.
 */
#include "QuorlinCore/Connection/RemotePTYSession.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

RemoteHostConfig hostWith(ConnectionConfig connection) {
    return RemoteHostConfig{Uuid::random(), "build-box", true, std::move(connection), std::nullopt};
}

TEST(RemotePTYCommand, QuotesForThePosixShell) {
    // Each single quote closes the quoted run, adds an escaped quote and reopens, so "it's"
    // becomes 'it'\''s'. Anything else, including $( ), backticks and double quotes, stays literal
    // inside the quotes. Empty text still yields a pair of quotes, so the argument is not lost.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/home/ann/src", "'/home/ann/src'"},
        {"/tmp/it's", "'/tmp/it'\\''s'"},
        {"/tmp/$(rm -rf ~) `x` \"y\"", "'/tmp/$(rm -rf ~) `x` \"y\"'"},
        {"", "''"},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(RemotePTYSession::shellQuoted(text), quoted);
}

TEST(RemotePTYCommand, CommandLinesChangeFolderThenExec) {
    EXPECT_EQ(RemotePTYSession::agentCommand("/home/ann/it's", AgentKind::opencode),
              "cd '/home/ann/it'\\''s' && exec 'opencode'");
    EXPECT_EQ(RemotePTYSession::loginShellCommand("/home/ann"), "cd '/home/ann' && exec $SHELL -l");
    // A relative folder starting with a dash stays a folder name, not an option of cd.
    EXPECT_EQ(RemotePTYSession::loginShellCommand("-rf x"), "cd './-rf x' && exec $SHELL -l");
    // The "--" ends ssh's own options, so the destination and command are never read as flags.
    // BatchMode=yes stops ssh from prompting for a password.
    EXPECT_EQ(RemotePTYSession::sshArguments("ann@box", "cmd"),
              (std::vector<std::string>{"-tt", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "--",
                                        "ann@box", "cmd"}));
}

TEST(RemotePTYCommand, OnlySshTerminalHostsMakeSessions) {
    for (auto connection :
         {ConnectionConfig::local(), ConnectionConfig::directHTTP("http://127.0.0.1:1"),
          ConnectionConfig::sshTunnelToWS(SSHSpec{"box", std::nullopt, 80, 8080}, "ws://x")}) {
        // A local connection, a direct HTTP connection and an ssh tunnel to a WebSocket each
        // throw. Only sshPTY is accepted below.
        EXPECT_THROW(RemotePTYSession(Uuid::random(), AgentKind::claude, hostWith(connection), "/tmp"),
                     RemotePTYSessionError);
    }
    const auto id = Uuid::random();
    RemotePTYSession session(id, AgentKind::codex, hostWith(ConnectionConfig::sshPTY("box", "ann")),
                             "/srv/app");
    // The title joins the host name and the folder with a colon.
    EXPECT_EQ(session.summary(), (AgentSessionSummary{id, AgentKind::codex, "build-box:/srv/app", false}));
}

} // namespace
} // namespace quorlin
