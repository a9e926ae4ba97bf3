#pragma once

// A companion's client controller against the host engine's fixture, in one process: the client
// on the device runtime, every endpoint it binds noted so that tear-down can see its sessions'
// tasks end, and what it reports (agent events, pushed pairing codes) kept for the test.

#include "../Host/EngineFixture.hpp"
#include "ClientRoadSupport.hpp"

#include "QuorlinCore/Client/ClientController.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorlin::testing {

// Options for a live endpoint on one loopback address ("127.0.0.1" or "::1") and port (0: any),
// that keeps no port across restarts.
inline LiveEndpointOptions loopbackEndpointOptions(const std::string& address, std::uint16_t port = 0) {
    LiveEndpointOptions options;
    options.keepPortAcrossRestarts = false;
    options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address(address), port)};
    return options;
}

// A host's live endpoint under the key made from `seed`, speaking the host's protocol.
inline asio::awaitable<std::shared_ptr<IrohEndpointing>>
bindLiveHost(std::uint8_t seed, RelayConfiguration relay, const LiveEndpointOptions& options) {
    co_return co_await LiveIrohEndpoint::bind(
        Bytes(32, seed), Bytes(IrohSession::quorlinALPN.begin(), IrohSession::quorlinALPN.end()),
        std::move(relay), options);
}

class ClientRoadFixture : public EngineFixture {
protected:
    // The environment of a client on the test's main executor and the device runtime.
    ClientController::Environment clientEnvironment() {
        ClientController::Environment environment;
        environment.main = main;
        environment.tasks = deviceRuntime.executor();
        return environment;
    }

    // Creates the client named "Phone", binding its endpoints with `clientBinder`.
    void createClient(const ClientController::Environment& environment) {
        auto noting = [this, bind = clientBinder](
                          RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            auto endpoint = co_await bind(std::move(relay));
            std::lock_guard guard(clientEndpointsMutex);
            clientEndpoints.push_back(endpoint);
            co_return endpoint;
        };
        client = ClientController::create("Phone", std::nullopt, noting, environment);
        client->setOnAgentEvent([this](const AgentEvent& event) { events.push_back(event); });
        client->setOnPairingUpdated([this](const PairingPayload& payload) { updates.push_back(payload); });
    }

    void TearDown() override {
        if (client)
            client->disconnect();
        client.reset();
        EXPECT_TRUE(runUntil([&] {
            std::lock_guard guard(clientEndpointsMutex);
            return std::all_of(clientEndpoints.begin(), clientEndpoints.end(),
                               [](const std::weak_ptr<IrohEndpointing>& e) { return e.expired(); });
        }));
        EngineFixture::TearDown();
    }

    bool clientConnected() const { return client->connectionState() == TransportState::connected(); }
    bool hasEvent(const Uuid& id, AgentEventKind kind) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const AgentEvent& e) { return e.sessionID == id && e.kind == kind; });
    }
    std::string scrollback(const Uuid& id) const {
        const auto found = client->terminalOutput().find(id);
        return found == client->terminalOutput().end() ? std::string()
                                                       : std::string(asText(found->second.data()));
    }

    IrohSession::EndpointBinder clientBinder;
    std::mutex clientEndpointsMutex;
    std::vector<std::weak_ptr<IrohEndpointing>> clientEndpoints;
    std::shared_ptr<ClientController> client;
    std::vector<AgentEvent> events;
    std::vector<PairingPayload> updates;
};

} // namespace quorlin::testing
