/*
 * Checks hostConnectionLabel across all six connection kinds: a kind prefix, a middle dot, then
 * where the host is reached.
 */
#include "QuorlinHost/Presenters/HostConnectionLabel.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

TEST(HostConnectionLabel, DescribesEveryKindWithoutUserOrLocalPort) {
    // Of these four values the labels below show only build-box:8080, never "deploy" or 18080, and
    // the tunnel URL does not appear either.
    const SSHSpec ssh{"build-box", std::string("deploy"), 8080, 18080};
    const std::vector<std::pair<ConnectionConfig, std::string>> cases{
        {ConnectionConfig::sshPTY("dev.example", std::string("me")), "SSH PTY · dev.example"},
        {ConnectionConfig::sshTunnelToHTTP(ssh, "http://127.0.0.1:18080/app"), "SSH HTTP · build-box:8080"},
        {ConnectionConfig::sshTunnelToWS(ssh, "ws://127.0.0.1:18080/ws"), "SSH WS · build-box:8080"},
        {ConnectionConfig::directHTTP("http://nas.local:5000"), "HTTP · http://nas.local:5000"},
        {ConnectionConfig::directWS("wss://bot.example/socket"), "WS · wss://bot.example/socket"},
        {ConnectionConfig::local(), "Local"},
    };
    for (const auto& [connection, label] : cases)
        EXPECT_EQ(hostConnectionLabel(connection), label);
}

} // namespace
} // namespace quorlin
