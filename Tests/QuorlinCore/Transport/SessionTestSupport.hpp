#pragma once

#include "IoDriver.hpp"

#include "QuorlinCore/Async/CheckedMutex.hpp"
#include "QuorlinCore/Async/VirtualClock.hpp"
#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Crypto/PairingIdentity.hpp"
#include "QuorlinCore/Crypto/SessionCipher.hpp"
#include "QuorlinCore/Transport/AsyncMailbox.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"
#include "QuorlinCore/Transport/LoopbackIrohEndpoint.hpp"
#include "QuorlinCore/Transport/LoopbackPipeStream.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlin::testing {

struct Received {
    QuorlinMessage message;
    bool authenticated;
    FrameOrigin origin;
};

// Records everything a session reports, and whether any of it came while a checked lock was
// held (a call-out under the session's lock).
class RecordingDelegate final : public TransportSessionDelegate {
public:
    void didChangeState(TransportSession&, const TransportState& state) override {
        noteLocks();
        std::lock_guard guard(mutex_);
        states_.push_back(state);
    }

    void didReceive(TransportSession&, const QuorlinMessage&, bool) override {
        ADD_FAILURE() << "the session calls only the callback with the origin";
    }

    void didReceiveWithOrigin(TransportSession&, const QuorlinMessage& message, bool authenticated,
                              const FrameOrigin& origin) override {
        noteLocks();
        std::lock_guard guard(mutex_);
        received_.push_back({message, authenticated, origin});
    }

    // Installs the session's three callbacks too.
    void attachTo(IrohSession& session, const std::shared_ptr<RecordingDelegate>& self) {
        session.setDelegate(self);
        std::weak_ptr<RecordingDelegate> weak = self;
        session.setOnDiagnostic([weak](const TransportDiagnosticSnapshot& snapshot) {
            if (auto me = weak.lock()) {
                me->noteLocks();
                std::lock_guard guard(me->mutex_);
                me->snapshots_.push_back(snapshot);
            }
        });
        session.setOnLocalAddress([weak](const IrohNodeAddress& address) {
            if (auto me = weak.lock()) {
                me->noteLocks();
                std::lock_guard guard(me->mutex_);
                me->addresses_.push_back(address);
            }
        });
        session.setOnPeerProven([weak] {
            if (auto me = weak.lock()) {
                me->noteLocks();
                ++me->proven_;
            }
        });
    }

    std::vector<TransportState> states() const {
        std::lock_guard guard(mutex_);
        return states_;
    }
    std::vector<Received> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }
    std::vector<TransportDiagnosticSnapshot> snapshots() const {
        std::lock_guard guard(mutex_);
        return snapshots_;
    }
    std::vector<IrohNodeAddress> addresses() const {
        std::lock_guard guard(mutex_);
        return addresses_;
    }
    int provenCount() const { return proven_.load(); }
    bool calledUnderLock() const { return underLock_.load(); }

    std::vector<TransportDiagnosticPhase> phases() const {
        std::vector<TransportDiagnosticPhase> out;
        for (const auto& s : snapshots())
            out.push_back(s.phase);
        return out;
    }

    void clear() {
        std::lock_guard guard(mutex_);
        states_.clear();
        received_.clear();
        snapshots_.clear();
        addresses_.clear();
        proven_ = 0;
    }

private:
    void noteLocks() {
        if (CheckedMutex::heldByCurrentThread() != 0)
            underLock_ = true;
    }

    mutable std::mutex mutex_;
    std::vector<TransportState> states_;
    std::vector<Received> received_;
    std::vector<TransportDiagnosticSnapshot> snapshots_;
    std::vector<IrohNodeAddress> addresses_;
    std::atomic<int> proven_{0};
    std::atomic<bool> underLock_{false};
};

// A door that a task waits at until the test opens it, deaf to the task's cancellation: stands
// for a transport operation that completes even though the session was stopped meanwhile.
class Gate {
public:
    asio::awaitable<void> wait() {
        auto initiation = [this](auto handler) {
            std::unique_lock guard(mutex_);
            if (open_) {
                guard.unlock();
                PendingCompletion<>(std::move(handler)).complete({});
                return;
            }
            waiters_.emplace_back(std::move(handler));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            std::move(initiation), asio::use_awaitable);
    }

    void open() {
        std::vector<PendingCompletion<>> waiting;
        {
            std::lock_guard guard(mutex_);
            open_ = true;
            waiting.swap(waiters_);
        }
        for (auto& waiter : waiting)
            waiter.complete({});
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    std::vector<PendingCompletion<>> waiters_;
};

// A stream whose sends never complete until cancelled: a peer that stopped reading. What it
// receives comes from `incoming`; close() ends that too.
class StalledStream final : public IrohStream {
public:
    asio::awaitable<void> send(SharedBytes) override {
        co_await never_.next(); // nothing is ever posted: only cancellation ends it
    }
    asio::awaitable<std::optional<Bytes>> receive() override { co_return co_await incoming.next(); }
    void close() override {
        closed = true;
        incoming.finish();
    }
    void abandon() override {
        abandoned = true;
        close();
    }

    AsyncMailbox<Bytes> incoming;
    std::atomic<bool> closed{false};
    std::atomic<bool> abandoned{false}; // closed by giving it up

private:
    AsyncMailbox<int> never_;
};

// A stream whose peer reads at the pace the test sets: each send waits for one credit
// (`grant`), then keeps the bytes. What it receives comes from `incoming`.
class ThrottledStream final : public IrohStream {
public:
    asio::awaitable<void> send(SharedBytes bytes) override {
        co_await credits_.next();
        std::lock_guard guard(mutex_);
        written_.insert(written_.end(), bytes->begin(), bytes->end());
        ++sends_;
    }
    asio::awaitable<std::optional<Bytes>> receive() override { co_return co_await incoming.next(); }
    void close() override {
        closed = true;
        incoming.finish();
    }
    void abandon() override {
        abandoned = true;
        close();
    }
    std::size_t unacknowledgedBytes() const override { return unacknowledged; }

    void grant(int count = 1) {
        for (int i = 0; i < count; ++i)
            credits_.post(0);
    }
    Bytes written() const {
        std::lock_guard guard(mutex_);
        return written_;
    }
    int sends() const {
        std::lock_guard guard(mutex_);
        return sends_;
    }

    AsyncMailbox<Bytes> incoming;
    std::atomic<bool> closed{false};
    std::atomic<bool> abandoned{false};         // closed by giving it up
    std::atomic<std::size_t> unacknowledged{0}; // what it reports as written and not acknowledged

private:
    AsyncMailbox<int> credits_;
    mutable std::mutex mutex_;
    Bytes written_;
    int sends_ = 0;
};

// A stream whose sends fail; reads wait until it is closed.
class BrokenStream final : public IrohStream {
public:
    asio::awaitable<void> send(SharedBytes) override {
        throw std::runtime_error("stream reset");
        co_return;
    }
    asio::awaitable<std::optional<Bytes>> receive() override { co_return co_await incoming.next(); }
    void close() override { incoming.finish(); }

    AsyncMailbox<Bytes> incoming;
};

// An endpoint whose every answer the test scripts: accepts come from `accepts` (an error text,
// a stream, or null for the end), dials from `dials` (a stream, or an error with its text); a
// dial with nothing scripted waits until cancelled.
class ScriptedEndpoint final : public IrohEndpointing {
public:
    struct Outcome {
        std::shared_ptr<IrohStream> stream;
        std::string error; // thrown when not empty
    };

    explicit ScriptedEndpoint(IrohNodeAddress address = {"scripted", std::nullopt, {}})
        : address_(std::move(address)) {}

    asio::awaitable<IrohNodeAddress> localAddress() override { co_return address_; }

    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress) override {
        ++dialCount;
        auto next = co_await dials.next();
        if (!next)
            co_return nullptr;
        if (!next->error.empty())
            throw std::runtime_error(next->error);
        co_return next->stream;
    }

    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override {
        auto next = co_await accepts.next();
        if (!next)
            co_return nullptr;
        if (!next->error.empty())
            throw std::runtime_error(next->error);
        co_return next->stream;
    }

    void close() override {
        closed = true;
        accepts.finish();
    }

    AsyncMailbox<Outcome> accepts;
    AsyncMailbox<Outcome> dials;
    std::atomic<int> dialCount{0};
    std::atomic<bool> closed{false};

private:
    IrohNodeAddress address_;
};

inline IrohSession::EndpointProvider provide(std::shared_ptr<IrohEndpointing> endpoint) {
    return [endpoint]() -> asio::awaitable<std::shared_ptr<IrohEndpointing>> { co_return endpoint; };
}

// Frames a message as a peer would, for writing straight onto a stream: sealed with `cipher`,
// or plain without one (whatever its kind, as a misbehaving peer might).
inline SharedBytes frameOf(const QuorlinMessage& message, const SessionCipher* cipher) {
    if (cipher)
        return std::make_shared<const Bytes>(MessageFraming::frame(MessageCodec::encode(message, cipher)));
    Bytes payload{MessageCodec::plainFlag};
    const auto text = message.toJsonText();
    payload.insert(payload.end(), text.begin(), text.end());
    return std::make_shared<const Bytes>(MessageFraming::frame(payload));
}

// A host identity and a device identity with the session key each derives.
struct Keys {
    PairingIdentity host{Uuid::random(), "Studio"};
    PairingIdentity device{Uuid::random(), "Phone"};
    SessionCipher hostCipher{host, device.publicKeyData()};
    SessionCipher deviceCipher{device, host.publicKeyData()};
    SessionCipher strangerCipher{PairingIdentity(Uuid::random(), "Other"), host.publicKeyData()};

    QuorlinMessage pairingRequest() const {
        return QuorlinMessage::pairingRequest(
            {device.id(), device.name(), device.publicKeyData(), std::nullopt});
    }
    QuorlinMessage approval(bool approved) const {
        return QuorlinMessage::pairingResponse({host.id(), host.name(), host.publicKeyData(), approved});
    }
    QuorlinMessage deviceApproval(bool approved) const {
        return QuorlinMessage::deviceApproval({device.id(), approved});
    }
};

inline QuorlinMessage sessionList() {
    return QuorlinMessage::sessionList(SessionListMessage{});
}

inline QuorlinMessage terminalBytes(std::size_t size) {
    return QuorlinMessage::terminalFrame({Uuid::random(), Bytes(size, 'x')});
}

} // namespace quorlin::testing
