/*
 * A PopoverEngine for the controller's tests: public fields hold the state that the getters
 * return, vectors and counters record each action, and exception_ptr fields make removal, session
 * creation and relay changes throw. Tests change the state fields, then call publish(), which
 * emits changed() so the controller reads the state again. setRelay and setLaunchAtLogin update
 * their own state and publish on success, and a failing call leaves the state as it was.
 */
#pragma once

#include "QuorlinHost/Popover/PopoverEngine.hpp"

#include <exception>
#include <string>
#include <vector>

namespace quorlin::test {

// An engine whose state the test sets, which records every call and fails the operations the
// test tells it to fail. A failing operation changes nothing, as the real engine does.
class FakePopoverEngine final : public PopoverEngine {
public:
    // Published state; call `publish()` after changing it.
    TransportDiagnosticSnapshot diagnostic;
    std::vector<PairingRequest> pending;
    std::vector<SessionSummary> sessionList;
    std::vector<RemoteHostConfig> hosts;
    std::optional<PairingPayload> payload;
    // Starts at the default relay, the setting a controller made without changes finds in force.
    RelayConfiguration relay = RelayConfiguration::n0Default();
    std::optional<Uuid> focused;
    bool approvedDevice = false;
    bool autostart = false;
    bool keyringBusy = false;

    // Failures of the next calls of each operation, while set.
    std::exception_ptr removeFailure;
    // Shared by createTerminal and createAgent, so one failure fails both kinds of session.
    std::exception_ptr createFailure;
    std::exception_ptr relayFailure;
    // Launch at login fails and leaves the entry as it was.
    bool autostartRefused = false;

    // Recorded calls.
    std::vector<Uuid> approved;
    // The key is recorded with the id, so a test can check that the row's own key reached the
    // engine.
    std::vector<std::pair<Uuid, Bytes>> denied;
    std::vector<Uuid> closed;
    std::vector<Uuid> removed;
    std::vector<Uuid> terminals;
    std::vector<std::pair<AgentKind, Uuid>> agents;
    std::vector<RelayConfiguration> relaysSet;
    std::vector<bool> autostartSet;
    std::vector<QUrl> opened;
    // Counters for the actions that take no argument.
    int resets = 0;
    int restarts = 0;
    int cancels = 0;
    int testNotifications = 0;
    int quits = 0;

    // The controller reads nothing new until this signal is emitted.
    void publish() { emit changed(); }

    const TransportDiagnosticSnapshot& transportDiagnostic() const override { return diagnostic; }
    const std::vector<PairingRequest>& pendingDevices() const override { return pending; }
    const std::vector<SessionSummary>& sessions() const override { return sessionList; }
    const std::vector<RemoteHostConfig>& remoteHosts() const override { return hosts; }
    const std::optional<PairingPayload>& pairingPayload() const override { return payload; }
    const RelayConfiguration& relayConfiguration() const override { return relay; }
    const std::optional<Uuid>& focusedSessionID() const override { return focused; }
    bool hasApprovedDevice() const override { return approvedDevice; }
    bool launchAtLogin() const override { return autostart; }
    bool waitsForKeyring() const override { return keyringBusy; }

    void approve(const Uuid& deviceID) override { approved.push_back(deviceID); }
    void deny(const Uuid& deviceID, const Bytes& publicKey) override {
        denied.emplace_back(deviceID, publicKey);
    }
    void closeSession(const Uuid& id) override { closed.push_back(id); }
    void resetPairing() override { ++resets; }
    void restartPairing() override { ++restarts; }
    void cancelConnectionAttempt() override { ++cancels; }
    void sendTestNotification() override { ++testNotifications; }
    void openURL(const QUrl& url) override { opened.push_back(url); }
    void quit() override { ++quits; }

    // Throws before recording, so a failed removal leaves removed as it was.
    void removeRemoteHost(const Uuid& id) override {
        if (removeFailure)
            std::rethrow_exception(removeFailure);
        removed.push_back(id);
    }
    // Returns the id passed in; the optional second argument is ignored.
    Uuid createTerminal(const Uuid& id, std::optional<Uuid>) override {
        if (createFailure)
            std::rethrow_exception(createFailure);
        terminals.push_back(id);
        return id;
    }
    // The optional name and parent arguments are ignored; only the kind and id are recorded.
    Uuid createAgent(AgentKind kind, const Uuid& id, std::optional<std::string>,
                     std::optional<Uuid>) override {
        if (createFailure)
            std::rethrow_exception(createFailure);
        agents.emplace_back(kind, id);
        return id;
    }
    // On success the setting is applied and published, so relayConfiguration() reports it at once.
    void setRelay(const RelayConfiguration& next) override {
        if (relayFailure)
            std::rethrow_exception(relayFailure);
        relaysSet.push_back(next);
        relay = next;
        publish();
    }
    // The request is recorded before the refusal check, so autostartSet lists refused calls too; a
    // refused call leaves autostart as it was and publishes nothing.
    void setLaunchAtLogin(bool enabled) override {
        autostartSet.push_back(enabled);
        if (autostartRefused)
            throw std::runtime_error("the autostart entry could not be written");
        autostart = enabled;
        publish();
    }
};

} // namespace quorlin::test
