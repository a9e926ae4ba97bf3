// pairing-client <qr-text>: a companion that pairs with the host named by a pairing code's text
// over QUIC on 127.0.0.1, for the whole-program test. Prints "paired" when the host approves it
// and runs until SIGTERM.

#include "../LoopbackCompanion.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticPhase.hpp"

#include <cstdio>
#include <exception>

using namespace quorlin;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pairing-client <qr-text>\n");
        return 2;
    }
    try {
        const auto payload = PairingPayload::fromQRString(argv[1]);
        asio::io_context context;
        auto client = testing::loopbackCompanion(context);
        client->setOnChange([&client] {
            // Every phase it passes through, for the test's log.
            static std::string lastPhase;
            const std::string phase(displayName(client->transportDiagnostic().phase));
            if (phase != lastPhase) {
                lastPhase = phase;
                std::fprintf(stderr, "phase: %s %s\n", phase.c_str(),
                             client->connectionState().failureText().c_str());
            }
            static bool told = false;
            if (!told && client->connectionState() == TransportState::connected()) {
                told = true;
                std::printf("paired\n");
                std::fflush(stdout);
            }
        });
        client->pair(payload);
        testing::runUntilSignalled(context, *client);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pairing-client: %s\n", failure.what());
        return 1;
    }
    return 0;
}
