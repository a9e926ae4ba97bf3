// pairing-client <qr-text>: a companion that pairs with the host named by a pairing code's text
// over QUIC on 127.0.0.1, for the whole-program test. Prints "paired" when the host approves it
// and runs until SIGTERM.

#include "QuorlinCore/Async/AsioMainExecutor.hpp"
#include "QuorlinCore/Client/ClientController.hpp"
#include "QuorlinCore/Coding/SecureRandom.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticPhase.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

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
        ClientController::Environment environment;
        environment.main = std::make_shared<AsioMainExecutor>(context.get_executor());
        LiveEndpointOptions options;
        options.keepPortAcrossRestarts = false;
        options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
        auto binder = IrohSession::liveBinder([] { return secureRandom::bytes(32); }, options);
        auto client = ClientController::create("Test phone", std::nullopt, binder, environment);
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
        asio::signal_set signals(context, SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code&, int) {
            client->disconnect();
            context.stop();
        });
        context.run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pairing-client: %s\n", failure.what());
        return 1;
    }
    return 0;
}
