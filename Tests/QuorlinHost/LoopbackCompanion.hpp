#pragma once

// What the whole-program tests' companions share: a client controller on an Asio main executor
// whose endpoint is bound to 127.0.0.1 with a fresh key, and a run until SIGTERM or SIGINT.

#include "QuorlinCore/Async/AsioMainExecutor.hpp"
#include "QuorlinCore/Client/ClientController.hpp"
#include "QuorlinCore/Coding/SecureRandom.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

namespace quorlin::testing {

inline std::shared_ptr<ClientController> loopbackCompanion(asio::io_context& context) {
    ClientController::Environment environment;
    environment.main = std::make_shared<AsioMainExecutor>(context.get_executor());
    LiveEndpointOptions options;
    options.keepPortAcrossRestarts = false;
    options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    auto binder = IrohSession::liveBinder([] { return secureRandom::bytes(32); }, options);
    return ClientController::create("Test phone", std::nullopt, binder, environment);
}

// Runs the context until SIGTERM or SIGINT, then disconnects the client.
inline void runUntilSignalled(asio::io_context& context, ClientController& client) {
    asio::signal_set signals(context, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) {
        client.disconnect();
        context.stop();
    });
    context.run();
}

} // namespace quorlin::testing
