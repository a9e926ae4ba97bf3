#pragma once

// A client controller under test against a host the test plays by hand: the controller on a main
// executor the test thread drives, its transport on a real client session whose endpoint hands
// every dial a stream the test reads and writes frame by frame, and retry waits on virtual time.

#include "QuorlinCore/Async/ManualMainExecutor.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Async/VirtualClock.hpp"
#include "QuorlinCore/Client/ClientController.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Transport/AsyncMailbox.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlin::testing {

// The host's end of one connection: what the client wrote, and what the test writes back.
class HostEnd final : public IrohStream {
public:
    // Client side of the stream.
    asio::awaitable<void> send(SharedBytes bytes) override {
        std::lock_guard guard(mutex_);
        written_.insert(written_.end(), bytes->begin(), bytes->end());
        co_return;
    }
    asio::awaitable<std::optional<Bytes>> receive() override { co_return co_await incoming_.next(); }
    void close() override { incoming_.finish(); }

    // Test side: a frame to the client, sealed with `cipher`, or plain (whatever its kind) without.
    void write(const QuorlinMessage& message, const SessionCipher* cipher) {
        Bytes payload;
        if (cipher) {
            payload = MessageCodec::encode(message, cipher);
        } else {
            payload.push_back(MessageCodec::plainFlag);
            const auto text = message.toJsonText();
            payload.insert(payload.end(), text.begin(), text.end());
        }
        incoming_.post(MessageFraming::frame(payload));
    }
    // Ends the connection from the host's side.
    void drop() { incoming_.finish(); }

    // Everything the client sent on this connection, opened with `cipher`.
    std::vector<MessageCodec::Frame> received(const SessionCipher& cipher) const {
        Bytes buffer;
        {
            std::lock_guard guard(mutex_);
            buffer = written_;
        }
        std::vector<MessageCodec::Frame> frames;
        for (auto& payload : MessageFraming::deframe(buffer))
            frames.push_back(MessageCodec::decodeFrame(payload, &cipher));
        return frames;
    }

private:
    AsyncMailbox<Bytes> incoming_;
    mutable std::mutex mutex_;
    Bytes written_;
};

// The client's endpoint: each dial opens a new HostEnd.
class DialRecorder final : public IrohEndpointing {
public:
    asio::awaitable<IrohNodeAddress> localAddress() override { co_return IrohNodeAddress{"client", {}, {}}; }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) override {
        auto end = std::make_shared<HostEnd>();
        std::lock_guard guard(mutex_);
        dialled_.push_back(std::move(address));
        connections_.push_back(end);
        co_return end;
    }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override {
        auto next = co_await never_.next(); // nothing is ever posted: only cancellation ends it
        co_return next ? *next : nullptr;
    }
    void close() override {}

    std::vector<std::shared_ptr<HostEnd>> connections() const {
        std::lock_guard guard(mutex_);
        return connections_;
    }
    std::vector<IrohNodeAddress> dialled() const {
        std::lock_guard guard(mutex_);
        return dialled_;
    }

private:
    AsyncMailbox<std::shared_ptr<IrohStream>> never_;
    mutable std::mutex mutex_;
    std::vector<IrohNodeAddress> dialled_;
    std::vector<std::shared_ptr<HostEnd>> connections_;
};

class ClientFixture : public ::testing::Test {
protected:
    using SteadyClock = std::chrono::steady_clock;

    void SetUp() override { controller = makeController(binder()); }

    // The controller stops its session; the session's tasks then end on their own threads and let
    // go of the endpoint, and only then may the task runtime go.
    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(runUntil([&] { return endpoint.use_count() == 1; }));
    }

    std::shared_ptr<ClientController> makeController(IrohSession::EndpointBinder bind) {
        ClientController::Environment environment;
        environment.main = main;
        environment.tasks = runtime.executor();
        environment.clock = clock.clock();
        environment.sleep = clock.sleep();
        environment.keychain = keychain;
        auto made = ClientController::create("Phone", std::nullopt, std::move(bind), environment);
        made->setOnChange([this] { ++changes; });
        made->setOnAgentEvent([this](const AgentEvent& event) { events.push_back(event); });
        made->setOnPairingUpdated([this](const PairingPayload& payload) { updates.push_back(payload); });
        return made;
    }

    // A binder that hands out the one recording endpoint and notes each relay setting.
    IrohSession::EndpointBinder binder() {
        return [this](RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            {
                std::lock_guard guard(relaysMutex);
                relays.push_back(relay);
            }
            co_return endpoint;
        };
    }

    std::vector<RelayConfiguration> relaysAsked() {
        std::lock_guard guard(relaysMutex);
        return relays;
    }

    // The default limit ends only a wait that fails (a wait that must see nothing names its own
    // short one), so it is long enough for a loaded machine that runs the engine's threads late.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = SteadyClock::now() + limit;
        while (true) {
            main->runAll();
            if (condition())
                return true;
            if (SteadyClock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void pump(std::chrono::milliseconds duration) {
        runUntil([] { return false; }, duration);
    }

    PairingPayload payload(std::optional<std::string> relayURL = std::nullopt,
                           std::optional<std::string> token = std::nullopt,
                           std::optional<ConfiguredRelayPosture> posture = std::nullopt) const {
        return PairingPayload(hostIdentity.id(), "Studio", hostIdentity.publicKeyData(),
                              IrohNodeAddress{"host-endpoint", std::move(relayURL), {"127.0.0.1:61000"}},
                              std::move(token), posture, "token-1");
    }

    // The host's key for this device.
    SessionCipher hostCipher() const {
        return SessionCipher(hostIdentity, controller->identity().publicKeyData());
    }

    std::shared_ptr<HostEnd> connection(std::size_t index) {
        EXPECT_TRUE(runUntil([&] { return endpoint->connections().size() > index; }));
        return endpoint->connections().at(index);
    }

    // What the client sent on a connection, in order.
    std::vector<MessageCodec::Frame> sent(const std::shared_ptr<HostEnd>& end) const {
        return end->received(hostCipher());
    }
    template <class T> std::size_t countSent(const std::shared_ptr<HostEnd>& end) const {
        std::size_t n = 0;
        for (const auto& frame : sent(end))
            n += frame.message.get<T>() ? 1 : 0;
        return n;
    }

    QuorlinMessage approval(bool approved) const {
        return QuorlinMessage::pairingResponse(
            {hostIdentity.id(), "Studio", hostIdentity.publicKeyData(), approved});
    }

    // Pairs, answers the request with a sealed approval and waits for the ping; returns the
    // connection.
    std::shared_ptr<HostEnd> pairAndApprove() {
        controller->pair(payload());
        auto end = connection(0);
        EXPECT_TRUE(runUntil([&] { return countSent<PairingRequest>(end) == 1; }));
        const auto cipher = hostCipher();
        end->write(approval(true), &cipher);
        EXPECT_TRUE(runUntil([&] {
            return controller->connectionState() == TransportState::connected() &&
                   countSent<QuorlinMessage::Ping>(end) == 1;
        }));
        return end;
    }

    // Sends sealed host messages and waits until the controller has handled them (a sealed pong
    // behind them comes through last, changing nothing).
    void deliver(const std::shared_ptr<HostEnd>& end, std::initializer_list<QuorlinMessage> messages,
                 bool sealed = true) {
        const auto cipher = hostCipher();
        for (const auto& message : messages)
            end->write(message, sealed ? &cipher : nullptr);
        settle(end);
    }
    // Waits until everything the host wrote so far has been handled on the main executor.
    void settle(const std::shared_ptr<HostEnd>& end) {
        const auto cipher = hostCipher();
        bool seen = false;
        auto marker = Uuid::random();
        controller->setOnAgentEvent([&](const AgentEvent& event) {
            if (event.sessionID == marker)
                seen = true;
            else
                events.push_back(event);
        });
        end->write(QuorlinMessage::agentEvent({marker, AgentEventKind::output, std::nullopt}), &cipher);
        EXPECT_TRUE(runUntil([&] { return seen; }));
        controller->setOnAgentEvent([this](const AgentEvent& event) { events.push_back(event); });
    }

    TaskRuntime runtime{2};
    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    VirtualClock clock;
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::shared_ptr<DialRecorder> endpoint = std::make_shared<DialRecorder>();
    std::mutex relaysMutex;
    std::vector<RelayConfiguration> relays;
    PairingIdentity hostIdentity{Uuid::random(), "Studio"};
    std::shared_ptr<ClientController> controller;
    int changes = 0;
    std::vector<AgentEvent> events;
    std::vector<PairingPayload> updates;
};

} // namespace quorlin::testing
