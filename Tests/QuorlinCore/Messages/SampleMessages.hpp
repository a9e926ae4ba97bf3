/*
 * Builds shared fixtures: deterministic identifiers and keys, a pairing payload, and one
 * QuorlinMessage per kind. allKinds is indexed by kind value and its size is compared with the
 * kind count. A new kind therefore needs its sample placed at its declaration position.
 */
#pragma once

// One message of every kind, with payloads that exercise optional members, lists, bytes and
// identifiers; shared by the message and codec tests.

#include "QuorlinCore/Messages/QuorlinMessage.hpp"

#include <vector>

namespace quorlin::samples {

inline Uuid id(std::uint8_t n) {
    // Every byte is n except two. Byte 6 gets high nibble 4 and byte 8 gets top bits 10, the RFC
    // 4122 version-4 layout. For example, id(1) is all 0x01 except 0x41 at byte 6 and 0x81 at byte
    // 8, so each small n gives a distinct identifier.
    Uuid::Storage bytes{};
    bytes.fill(n);
    bytes[6] = 0x40 | (n & 0x0F);
    bytes[8] = 0x80 | (n & 0x3F);
    return Uuid(bytes);
}

inline Bytes publicKey(std::uint8_t n) {
    // The key is 32 copies of n, so keys built from different n differ.
    return Bytes(32, n);
}

inline PairingPayload pairingPayload() {
    return {id(30),
            "studio",
            publicKey(7),
            IrohNodeAddress{"4f2a", std::string("https://relay.example.org"), {"127.0.0.1:4433"}},
            std::string("relay-token"),
            ConfiguredRelayPosture::pinnedSelfHosted,
            "session-token"};
}

// In the kinds' declaration order.
inline std::vector<QuorlinMessage> allKinds() {
    using M = QuorlinMessage;
    // Optional members appear both set and unset across the samples. For example, the request
    // failure has a path but no session, and the host list mixes a degraded and a connected
    // tunnel.
    return {
        M::terminalFrame({id(1), toBytes("ls -la\r\n\x1b[0m\xff")}),
        M::agentEvent({id(2), AgentEventKind::needsInput, std::string("Proceed? [y/N]")}),
        M::pairingRequest({id(3), "Pocket", publicKey(3), std::string("token")}),
        M::pairingResponse({id(4), "studio", publicKey(4), true}),
        M::deviceApproval({id(5), false}),
        M::notification({NotificationKind::agentFinished, id(6), "Claude Code", "finished"}),
        M::sessionList({{{id(7), "zsh", SessionKind::terminal, "~/src", true},
                         {id(8), "Codex", SessionKind::agent, "build:/srv", false}}}),
        M::sessionCreate({id(9), SessionKind::agent, AgentKind::claude, "~/work", id(10)}),
        M::sessionClose({id(11)}),
        M::hostList({{{id(12), "build", TunnelState::degraded("probe failed"), true, false},
                      {id(13), "web", TunnelState::connected(), false, true}}}),
        M::serviceFrame({id(14), ServiceFrameKind::htmlSnapshot, toBytes("<html></html>"),
                         std::string("http://127.0.0.1:8080/")}),
        M::serviceInput({id(15), "hello \"service\""}),
        M::systemStatsRequest(),
        M::systemStats({0.5, 1.25, 2.0, 86400, 3.5, 4.25, 16.0, {22, 8080}, true, false}),
        M::fileListRequest({"Library"}),
        M::fileList({"/home/me", {{"notes.txt", false, 120}, {"src", true, 0}}}),
        M::fileReadRequest({"notes.txt"}),
        M::fileFrame({"/home/me/notes.txt", true, toBytes("first line\n")}),
        M::gitStatusRequest({"/home/me/src"}),
        M::gitStatus({"/home/me/src",
                      "main",
                      2,
                      1,
                      {{" M", "README.md"}, {"??", "new file"}},
                      {{"abc123", "Fix the parser", "Me", "2 hours ago"}}}),
        M::terminalResize({id(16), 120, 40}),
        M::requestFailure(
            {RequestFailure::Request::fileRead, std::nullopt, std::string("secret.txt"), "denied"}),
        M::pairingUpdate(pairingPayload()),
        M::ping(),
        M::pong(),
    };
}

} // namespace quorlin::samples
