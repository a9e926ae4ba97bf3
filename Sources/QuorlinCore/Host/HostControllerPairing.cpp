// Pairing: how a device that scanned the QR code asks to pair, how its request waits for the
// user, how the host approves, refuses or revokes it, and the reset that forgets every device.
// Also the two receive entry points, which decide whether a message counts as authenticated.

#include "QuorlinCore/Host/HostController.hpp"

#include "QuorlinCore/Host/HostTexts.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quorlin {

// Adapter for callbacks that arrive on the transport sessions' own threads: it touches only the
// shared routes directly and hands everything else to the controller by posting onto the main
// executor, with only a weak hold on the controller, so a callback that comes after the controller
// is gone does nothing.
class HostController::TransportDelegate final : public TransportSessionDelegate {
public:
    TransportDelegate(std::weak_ptr<HostController> controller, std::shared_ptr<MainExecutor> main,
                      std::shared_ptr<SessionRoutes> routes)
        : controller_(std::move(controller)), main_(std::move(main)), routes_(std::move(routes)) {}

    void didChangeState(TransportSession& transport, const TransportState& state) override {
        // Only IrohSession transports are followed; a state change from any other transport is
        // dropped here.
        auto* session = dynamic_cast<IrohSession*>(&transport);
        if (session == nullptr)
            return;
        // The session is captured weakly, so one destroyed before the main executor reaches this
        // work arrives as an expired pointer.
        post([weakSession = session->weak_from_this(), state](HostController& self) {
            self.transportStateChanged(weakSession, state);
        });
    }

    // This path carries no stream or approval generation, so an unauthenticated pairing request
    // gets no reply route, and answerPairing then sends nothing back.
    void didReceive(TransportSession&, const QuorlinMessage& message, bool authenticated) override {
        // The message is counted as queued here and as handled only after the controller has run
        // it, so the routes know how much still waits on the main executor.
        routes_->receivedQueued();
        post([message, authenticated](HostController& self) {
            if (const auto* request = message.get<PairingRequest>(); request && !authenticated)
                self.handlePairingRequest(*request, std::nullopt);
            else
                self.handle(message, authenticated);
            self.routes_->receivedHandled();
        });
    }

    void didReceiveWithOrigin(TransportSession& transport, const QuorlinMessage& message, bool authenticated,
                              const FrameOrigin& origin) override {
        auto* session = dynamic_cast<IrohSession*>(&transport);
        if (session == nullptr)
            return;
        // A keystroke goes into its terminal here, on the read task, when the main executor would
        // do nothing else with it: the same checks, on the routes' copy of what they read.
        if (const auto* frame = message.get<TerminalFrame>();
            frame && authenticated && routes_->writeInput(session, origin.approvalGeneration, *frame))
            return;
        routes_->receivedQueued();
        // The origin is captured by value, so received always gets an engaged optional from here.
        post([weakSession = session->weak_from_this(), message, authenticated, origin](HostController& self) {
            self.received(weakSession, message, authenticated, origin);
            self.routes_->receivedHandled();
        });
    }

private:
    // The controller is looked up on the main executor only.
    void post(std::function<void(HostController&)> work) const {
        main_->post([weak = controller_, work = std::move(work)] {
            if (auto self = weak.lock())
                work(*self);
        });
    }

    const std::weak_ptr<HostController> controller_;
    const std::shared_ptr<MainExecutor> main_;
    const std::shared_ptr<SessionRoutes> routes_;
};

// The delegate shares the executor and the routes but holds the controller only weakly.
std::shared_ptr<TransportSessionDelegate> HostController::makeTransportDelegate() {
    return std::make_shared<TransportDelegate>(weak_from_this(), main_, routes_);
}

// These three overrides only forward to the delegate, so callbacks that reach the controller
// directly take the same posting path.
void HostController::didChangeState(TransportSession& transport, const TransportState& state) {
    transportDelegate_->didChangeState(transport, state);
}

void HostController::didReceiveWithOrigin(TransportSession& transport, const QuorlinMessage& message,
                                          bool authenticated, const FrameOrigin& origin) {
    transportDelegate_->didReceiveWithOrigin(transport, message, authenticated, origin);
}

void HostController::didReceive(TransportSession& transport, const QuorlinMessage& message,
                                bool authenticated) {
    transportDelegate_->didReceive(transport, message, authenticated);
}

void HostController::received(const std::weak_ptr<IrohSession>& weakSession, const QuorlinMessage& message,
                              bool authenticated, std::optional<FrameOrigin> origin) {
    // If liveSession finds nothing for the locked pointer (the session ended or is no longer one
    // of the controller's), the message is ignored outright, pings included.
    const auto locked = weakSession.lock();
    const auto session = liveSession(locked.get());
    if (!session || !origin)
        return;
    // An unauthenticated pairing request gets a reply route on the stream it came in on. Anything
    // else goes to handle as unauthenticated, where only a ping is answered.
    if (!authenticated) {
        if (const auto* request = message.get<PairingRequest>())
            handlePairingRequest(*request, PairingReplyRoute{session, {origin->stream}});
        else
            handle(message, false);
        return;
    }
    // Sealed under a key that has since been replaced or removed: no longer the approved device.
    handle(message, session->currentApprovalGeneration() == origin->approvalGeneration);
}

void HostController::handlePairingRequest(const PairingRequest& request,
                                          std::optional<PairingReplyRoute> route) {
    if (transport_)
        transport_->markPairingApproval();
    // A request that carries a session token must carry this host's token. A request without one
    // skips this check.
    if (request.sessionToken && *request.sessionToken != sessionToken_) {
        answerPairing(request.deviceID, false, route);
        return;
    }
    // Same key as the approved device, with a cipher in place: the pairing is answered yes at
    // once, without asking the user.
    if (approvedDevice_ && approvedDevice_->publicKey == request.publicKey && cipher_) {
        answerPairing(request.deviceID, true, route);
        if (transport_)
            transport_->markEncryptedSessionReady();
        return;
    }
    // A request with the approved device's id that failed the check above (a different key, or no
    // cipher yet) is refused without asking the user.
    if (approvedDevice_ && approvedDevice_->id == request.deviceID) {
        answerPairing(request.deviceID, false, route);
        return;
    }
    const auto pending =
        std::find_if(pendingDevices_.begin(), pendingDevices_.end(),
                     [&](const PairingRequest& p) { return p.deviceID == request.deviceID; });
    // A repeated request from a device that is already waiting only refreshes its reply route, and
    // only when the key is unchanged. No second notification is raised.
    if (pending != pendingDevices_.end()) {
        if (pending->publicKey == request.publicKey && route)
            pendingReplyRoutes_[request.deviceID] = std::move(*route);
        return;
    }
    if (pendingDevices_.size() >= maxPendingDevices) {
        // Anyone who once saw the QR code can ask; past the cap the request is refused quietly.
        answerPairing(request.deviceID, false, route);
        return;
    }
    // The list is copied, extended and published whole rather than changed in place.
    auto devices = pendingDevices_;
    devices.push_back(request);
    publish(pendingDevices_, std::move(devices));
    if (route)
        pendingReplyRoutes_[request.deviceID] = std::move(*route);
    raise({NotificationKind::pairingRequest, std::nullopt, std::string(hostTexts::pairingRequestTitle),
           request.deviceName});
}

void HostController::answerPairing(const Uuid& deviceID, bool approved,
                                   const std::optional<PairingReplyRoute>& route) {
    // Requests that came without a route, through didReceive, are never answered.
    if (!route)
        return;
    const auto response = QuorlinMessage::pairingResponse(
        {identity_.id(), identity_.name(), identity_.publicKeyData(), approved});
    const auto approval = QuorlinMessage::deviceApproval({deviceID, approved});
    // The pairing response goes first and then the device approval, over the request's own
    // streams. A failed send does not stop the other message from being tried.
    for (const auto* message : {&response, &approval}) {
        try {
            route->session->send(*message, route->streams, approved);
        } catch (const std::exception&) {
            // The device keeps waiting or asks again.
        }
    }
}

// In the shown code the approved device changes only here, which keeps the published flag in step
// with it.
void HostController::setApprovedDevice(std::optional<ApprovedDevice> device) {
    approvedDevice_ = std::move(device);
    publish(hasApprovedDevice_, approvedDevice_.has_value());
}

void HostController::approve(Uuid deviceID) {
    const auto found = std::find_if(pendingDevices_.begin(), pendingDevices_.end(),
                                    [&](const PairingRequest& p) { return p.deviceID == deviceID; });
    if (found == pendingDevices_.end())
        return;
    // The entry is copied before forgetPendingDevice erases it. Because the device leaves the
    // pending list before the cipher is built, a failed cipher leaves it refused and unlisted.
    const PairingRequest request = *found;
    const auto route = forgetPendingDevice(deviceID);
    std::optional<SessionCipher> cipher;
    try {
        cipher.emplace(identity_, request.publicKey);
    } catch (const std::exception&) {
        answerPairing(deviceID, false, route);
        return;
    }
    cipher_ = cipher;
    // The device approved before is replaced without being told: its streams are given up, with
    // whatever they still hold of its output, so nothing more reaches it. The new device's own
    // stream is kept for its answer.
    const auto replace = [&](const std::shared_ptr<IrohSession>& session) {
        // setApprovedPeer returns the earlier peer's streams. The stream the new device asked on
        // is taken out of that set, so the yes still has a stream to travel on.
        auto earlier = session->setApprovedPeer(*cipher);
        if (route && route->session == session) {
            for (const auto& stream : route->streams)
                earlier.erase(stream);
        }
        session->abandonStreams(earlier);
    };
    if (transport_)
        replace(transport_);
    for (const auto& handoff : relayHandoffTransports_)
        replace(handoff);
    // The routes learn of the new approval before the device is published and answered.
    routes_->passApprovalChange();
    setApprovedDevice(ApprovedDevice{request.deviceID, request.publicKey});
    answerPairing(deviceID, true, route);
    if (transport_)
        transport_->markEncryptedSessionReady();
}

void HostController::deny(Uuid deviceID, Bytes publicKey) {
    // Revoking the approved device needs both its id and its key to match. Any other call is
    // treated as refusing a pending request that has the same id and key.
    if (approvedDevice_ && approvedDevice_->id == deviceID && approvedDevice_->publicKey == publicKey) {
        setApprovedDevice(std::nullopt);
        cipher_.reset();
        // The hand-off sessions leave the routes before any refusal is sent, so no ordinary output
        // reaches them afterwards.
        auto handoffs = std::exchange(relayHandoffTransports_, {});
        updateRoutes();
        relayHandoffDeadline_.cancel();
        relayHandoffDeadline_ = {};
        std::vector<std::shared_ptr<IrohSession>> sessions;
        if (transport_)
            sessions.push_back(transport_);
        sessions.insert(sessions.end(), handoffs.begin(), handoffs.end());
        const auto response = QuorlinMessage::pairingResponse(
            {identity_.id(), identity_.name(), identity_.publicKeyData(), false});
        const auto refusal = QuorlinMessage::deviceApproval({deviceID, false});
        // Its streams keep only what they were handed already; the refusal follows that, and
        // nothing of the revoked approval after it.
        std::vector<std::unordered_set<StreamID>> refused;
        // clearApprovedPeer returns the revoked peer's streams on each session; refused[i] belongs
        // to sessions[i]. A session with none of those streams gets no refusal.
        for (const auto& session : sessions)
            refused.push_back(session->clearApprovedPeer());
        routes_->passApprovalChange();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const auto& session = sessions[i];
            const auto& streams = refused[i];
            if (streams.empty())
                continue;
            for (const auto* message : {&response, &refusal}) {
                try {
                    session->send(*message, streams, false);
                } catch (const std::exception&) {
                }
            }
        }
        // The hand-off sessions are stopped only after a delay, so their refusal can leave first.
        // endAllSessions then retires every terminal and service session.
        if (!handoffs.empty())
            closeAfterRefusal(std::move(handoffs));
        endAllSessions();
        return;
    }
    const auto found =
        std::find_if(pendingDevices_.begin(), pendingDevices_.end(), [&](const PairingRequest& p) {
            return p.deviceID == deviceID && p.publicKey == publicKey;
        });
    if (found == pendingDevices_.end())
        return;
    answerPairing(deviceID, false, forgetPendingDevice(deviceID));
}

// Returns the device's reply route, or nullopt if it had none. A device id that is not pending
// just republishes an unchanged list.
std::optional<HostController::PairingReplyRoute> HostController::forgetPendingDevice(const Uuid& deviceID) {
    auto devices = pendingDevices_;
    std::erase_if(devices, [&](const PairingRequest& p) { return p.deviceID == deviceID; });
    publish(pendingDevices_, std::move(devices));
    std::optional<PairingReplyRoute> route;
    if (auto it = pendingReplyRoutes_.find(deviceID); it != pendingReplyRoutes_.end()) {
        route = std::move(it->second);
        pendingReplyRoutes_.erase(it);
    }
    return route;
}

// Pending requests whose reply route runs over one of these sessions are dropped unanswered,
// because those sessions are about to stop.
void HostController::closeAfterRefusal(std::vector<std::shared_ptr<IrohSession>> sessions) {
    refusingTransports_.insert(refusingTransports_.end(), sessions.begin(), sessions.end());
    const auto carriedByRefused = [&](const Uuid& deviceID) {
        auto it = pendingReplyRoutes_.find(deviceID);
        return it != pendingReplyRoutes_.end() &&
               std::find(sessions.begin(), sessions.end(), it->second.session) != sessions.end();
    };
    auto devices = pendingDevices_;
    std::vector<Uuid> dropped;
    for (const auto& device : devices) {
        if (carriedByRefused(device.deviceID))
            dropped.push_back(device.deviceID);
    }
    if (!dropped.empty()) {
        std::erase_if(devices, [&](const PairingRequest& p) {
            return std::find(dropped.begin(), dropped.end(), p.deviceID) != dropped.end();
        });
        for (const auto& id : dropped)
            pendingReplyRoutes_.erase(id);
        publish(pendingDevices_, std::move(devices));
    }
    // The refusals get a second to leave before their sessions stop.
    spawnTask(tasks_,
              [weak = weak_from_this(), main = main_, sleep = sleep_,
               sessions = std::move(sessions)](TaskHandle) -> asio::awaitable<void> {
                  try {
                      // sleep_ is the controller's injected wait, so a cancelled or failed wait
                      // ends it early and the stop follows at once.
                      co_await sleep(std::chrono::seconds(1));
                  } catch (const std::exception&) {
                      // A wait that ends early counts as over.
                  }
                  main->post([weak, sessions] {
                      auto self = weak.lock();
                      // While the controller lives, a session is stopped only if it is still in
                      // refusingTransports_. endRelayHandoff empties that list and stops those
                      // sessions itself, so each is stopped once. Once the controller is gone,
                      // every session is stopped here.
                      for (const auto& session : sessions) {
                          if (self) {
                              auto& refusing = self->refusingTransports_;
                              auto it = std::find(refusing.begin(), refusing.end(), session);
                              if (it == refusing.end())
                                  continue;
                              refusing.erase(it);
                          }
                          session->stop();
                      }
                  });
              });
}

// The cipher, the approval and every pending request and reply route go first. The main
// transport's peer is cleared and the routes are told before that transport stops.
void HostController::resetPairing() {
    cipher_.reset();
    setApprovedDevice(std::nullopt);
    publish(pendingDevices_, std::vector<PairingRequest>());
    pendingReplyRoutes_.clear();
    if (transport_) {
        transport_->clearApprovedPeer();
        routes_->passApprovalChange();
        transport_->stop();
    }
    endRelayHandoff();
    endAllSessions();
    // The keyring may prompt: the reset runs on the keyring worker, behind a load still under
    // way, and the new transport starts once the new identity is stored.
    publish(pairingPayload_, std::optional<PairingPayload>());
    // Before the identity is requested again, the pairing payload is emptied and the no-network
    // flag is cleared.
    publish(hasNoNetwork_, false);
    awaitIdentity();
    requestIdentity(IdentityOperation::reset);
}

} // namespace quorlin
