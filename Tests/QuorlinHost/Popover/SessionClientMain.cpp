// popover-session-client <qr-text>: a companion for the whole-program test of the popover. It
// pairs with the host named by a pairing code's text over QUIC, and once the host approves it
// asks for a terminal session. It prints one line per step, for the test to wait on:
//   "connected"            the host approved the device
//   "session <id>"         the host lists the session it asked for
//   "closed <id>"          the host no longer lists it (closed from the popover)
// and runs until SIGTERM.

#include "../LoopbackCompanion.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

using namespace quorlin;

namespace {

void say(const char* line, const std::optional<Uuid>& id = std::nullopt) {
    if (id)
        std::printf("%s %s\n", line, id->string().c_str());
    else
        std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: popover-session-client <qr-text>\n");
        return 2;
    }
    try {
        const auto payload = PairingPayload::fromQRString(argv[1]);
        asio::io_context context;
        auto client = testing::loopbackCompanion(context);

        bool connected = false;
        std::optional<Uuid> requested;
        bool listed = false;
        bool closed = false;
        client->setOnChange([&] {
            if (!connected && client->connectionState() == TransportState::connected()) {
                connected = true;
                say("connected");
                requested = client->requestSession(SessionKind::terminal, std::nullopt, std::nullopt);
            }
            if (!requested || closed)
                return;
            const auto& sessions = client->sessions();
            const bool present = std::any_of(sessions.begin(), sessions.end(),
                                             [&](const SessionSummary& s) { return s.id == *requested; });
            if (!listed && present) {
                listed = true;
                say("session", requested);
            } else if (listed && !present) {
                closed = true;
                say("closed", requested);
            }
        });
        client->pair(payload);
        testing::runUntilSignalled(context, *client);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "popover-session-client: %s\n", failure.what());
        return 1;
    }
    return 0;
}
