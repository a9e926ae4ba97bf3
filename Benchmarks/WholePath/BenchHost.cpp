// A headless host engine for the whole-path benchmark: the host controller on an Asio main
// executor, its transport on live QUIC bound to 127.0.0.1, its pairing identity in memory and its
// settings in the folder given as the only argument. It talks to the bench over its standard
// streams, one line each:
//   out "payload <QR text>"   whenever a pairing code is published
//   out "pending <device id>" whenever a device waits for approval
//   in  "approve <device id>" approves it; "quit" (or the end of input) stops the engine.
// Nothing but the engine runs in this process, so its CPU time, wake-ups and memory are the host's.

#include "QuorlinCore/Async/AsioMainExecutor.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Host/HostProcess.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using namespace quorlin;

int main(int argc, char** argv) {
    configureHostProcess();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <settings folder>\n", argv[0]);
        return 2;
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto main = std::make_shared<AsioMainExecutor>(io.get_executor());

    LiveEndpointOptions options;
    options.keepPortAcrossRestarts = false;
    options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    Bytes key(32);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    HostController::Environment environment;
    environment.main = main;
    // Transport tasks on the shared runtime, as in the host application.
    auto controller = HostController::create(
        "Bench", std::make_shared<PairingIdentityStore>(std::make_shared<InMemoryKeychain>(), "bench"),
        std::make_shared<HostSettingsStore>(std::string(argv[1]) + "/hosts.json"), std::nullopt,
        IrohSession::liveBinder([key] { return key; }, options), std::chrono::seconds(10), environment);

    std::optional<PairingPayload> shown;
    std::vector<Uuid> announced;
    controller->setOnChange([&] {
        if (controller->pairingPayload() && controller->pairingPayload() != shown) {
            shown = controller->pairingPayload();
            std::printf("payload %s\n", shown->qrString().c_str());
            std::fflush(stdout);
        }
        for (const auto& device : controller->pendingDevices()) {
            if (std::find(announced.begin(), announced.end(), device.deviceID) == announced.end()) {
                announced.push_back(device.deviceID);
                std::printf("pending %s\n", device.deviceID.string().c_str());
                std::fflush(stdout);
            }
        }
    });
    main->post([&] { controller->start(); });

    // Commands arrive on a thread that sleeps in read() and so wakes the engine for nothing else.
    std::thread commands([&] {
        std::string line;
        while (std::getline(std::cin, line) && line != "quit") {
            if (line.rfind("approve ", 0) == 0) {
                if (const auto id = Uuid::parse(line.substr(8)))
                    main->post([&controller, id = *id] { controller->approve(id); });
            }
        }
        main->post([&] {
            controller->stop();
            work.reset();
        });
    });
    io.run();
    commands.join();
    controller.reset();
    return 0;
}
