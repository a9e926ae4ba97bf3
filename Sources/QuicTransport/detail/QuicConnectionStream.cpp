// The stream half of QuicConnection: what the stream's user asks of it.
#include "QuicTransport/detail/QuicConnection.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/EndpointCore.hpp"
#include "QuicTransport/detail/UdpSocket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace quictransport::detail {
namespace {

// A write completes once at most this much of the stream is still waiting to be sent, so the
// writer can prepare the next bytes while these go out, and memory stays bounded.
constexpr std::uint64_t sendHighWater = 1024 * 1024;

} // namespace

ErrorCode QuicConnection::operationError() const {
    if (core_.closing()) {
        return make_error_code(Errc::endpointClosed);
    }
    if (closeReason_) {
        return closeReason_;
    }
    return make_error_code(Errc::connectionClosed);
}

ErrorCode QuicConnection::openStream() {
    if (role_ != Role::dialler) {
        return make_error_code(Errc::wrongRole);
    }
    if (streamHandedOut_) {
        return make_error_code(Errc::streamAlreadyOpen);
    }
    if (!isLive() || core_.closing()) {
        return operationError();
    }
    if (ngtcp2_conn_open_bidi_stream(conn_.get(), &streamId_, nullptr) != 0) {
        return make_error_code(Errc::internalError);
    }
    streamHandedOut_ = true;
    // The peer learns of a stream only from a frame on it, so an empty one announces it even
    // before the first byte is written.
    needOpeningFrame_ = true;
    flush();
    return {};
}

ErrorCode QuicConnection::acceptStream() {
    if (role_ != Role::acceptor) {
        return make_error_code(Errc::wrongRole);
    }
    if (streamHandedOut_) {
        return make_error_code(Errc::streamAlreadyOpen);
    }
    streamHandedOut_ = true;
    return {};
}

void QuicConnection::read(std::size_t limit, ReadCompletion completion, std::uint64_t operation) {
    if (rx_.read(limit, std::move(completion), operation)) {
        requestCredit();
    }
}

void QuicConnection::requestCredit() {
    core_.submit([weak = weak_from_this()] {
        if (auto me = weak.lock()) {
            me->grantCredit(true);
        }
    });
}

void QuicConnection::deliverReserved(ReceiveSide::Reserved reserved) {
    // The reader's thread may hold the last reference once the endpoint has gone: the core is
    // kept with it and let go after it, so the connection's timer never outlives its io_context.
    struct Owners {
        std::shared_ptr<EndpointCore> core;
        std::shared_ptr<QuicConnection> me;
    };
    reserved.completion.completeWith(
        [owners = Owners{core_.shared_from_this(), shared_from_this()}, limit = reserved.limit] {
            auto taken = owners.me->rx_.takeReserved(limit);
            if (taken.askForCredit) {
                owners.me->requestCredit();
            }
            return std::make_tuple(taken.error, std::move(taken.bytes));
        });
}

void QuicConnection::grantCredit(bool flushNow) {
    const std::uint64_t credit = rx_.takeCredit();
    if (credit == 0 || !isLive() || streamId_ < 0) {
        return;
    }
    // Credit goes back to the peer only for bytes the reader took, so a slow reader slows the sender.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), streamId_, credit);
    ngtcp2_conn_extend_max_offset(conn_.get(), credit);
    if (flushNow) {
        flush();
    }
}

void QuicConnection::write(SharedBytes bytes, DoneCompletion completion, std::uint64_t operation) {
    if (!isLive() || core_.closing()) {
        completion.complete(operationError());
        return;
    }
    if (finRequested_) {
        completion.complete(make_error_code(Errc::writeAfterFinish));
        return;
    }
    if (sendShut_ || streamClosed_) {
        completion.complete(make_error_code(Errc::streamStopped));
        return;
    }
    tx_.append(std::move(bytes));
    noteUnacknowledged();
    writes_.push_back({tx_.endOffset(), std::move(completion), operation});
    completeWrites();
    flush();
}

void QuicConnection::completeWrites() {
    while (!writes_.empty() && writes_.front().endOffset <= tx_.sentOffset() + sendHighWater) {
        writes_.front().completion.complete({});
        writes_.pop_front();
    }
}

void QuicConnection::finish(DoneCompletion completion, std::uint64_t operation) {
    if (finSent_) {
        completion.complete({});
        return;
    }
    if (!isLive() || core_.closing()) {
        completion.complete(operationError());
        return;
    }
    if (sendShut_ || streamClosed_) {
        completion.complete(make_error_code(Errc::streamStopped));
        return;
    }
    if (finishWaiter_) {
        // A second finish waits for nothing more than the first.
        finishWaiter_->first.complete(boost::asio::error::operation_aborted);
    }
    finRequested_ = true;
    finishWaiter_.emplace(std::move(completion), operation);
    flush();
}

void QuicConnection::cancel(std::uint64_t operation) {
    // Cancelling ends the wait only: bytes already accepted by a write still go out, so the
    // stream never carries a gap.
    const ErrorCode aborted = boost::asio::error::operation_aborted;
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
        if (it->operation == operation) {
            it->completion.complete(aborted);
            writes_.erase(it);
            return;
        }
    }
    if (finishWaiter_ && finishWaiter_->second == operation) {
        finishWaiter_->first.complete(aborted);
        finishWaiter_.reset();
    }
}

void QuicConnection::failOperations(ErrorCode reason) {
    rx_.end(reason);
    for (auto& pending : writes_) {
        pending.completion.complete(reason);
    }
    writes_.clear();
    if (finishWaiter_) {
        finishWaiter_->first.complete(reason);
        finishWaiter_.reset();
    }
}

void QuicConnection::dropSendBuffer() {
    // A closing connection sends nothing but its close, and ngtcp2 reads none of these bytes
    // again, so they can go now rather than with the last handle of the connection.
    // Told first: a reader that sees the bytes gone must not see them counted any more.
    unacknowledged_.store(0, std::memory_order_relaxed);
    tx_ = SendBuffer();
}

void QuicConnection::noteUnacknowledged() noexcept {
    unacknowledged_.store(tx_.endOffset() - tx_.ackedOffset(), std::memory_order_relaxed);
}

void QuicConnection::shutdown() {
    const ErrorCode closed = make_error_code(Errc::endpointClosed);
    switch (state_) {
    case State::handshaking:
        closeNow(0, closed);
        return;
    case State::established:
        if (!handedOut) {
            closeNow(0, closed);
            return;
        }
        failOperations(closed);
        closeWhenSettled(core_.options().closeLinger);
        return;
    case State::closing:
    case State::draining:
        closeDeadline_ = monotonicNow();
        armTimer();
        return;
    case State::closed:
        return;
    }
}

void QuicConnection::release() {
    released_ = true;
    rx_.discard();
    closeWhenSettled(core_.options().releaseStallTimeout);
}

bool QuicConnection::settled() const noexcept {
    return streamId_ < 0 || streamClosed_ || sendShut_ ||
           (tx_.ackedOffset() == tx_.endOffset() && (!finRequested_ || finAcked_));
}

void QuicConnection::closeWhenSettled(std::chrono::milliseconds wait) {
    if (!isLive()) {
        return;
    }
    if (state_ == State::handshaking || settled()) {
        closeNow(0, make_error_code(Errc::connectionClosed));
        return;
    }
    // Only ever sooner: a closing endpoint cuts a released connection's longer wait short.
    const std::uint64_t deadline = monotonicNow() + nanoseconds(wait);
    if (deadline < lingerDeadline_) {
        lingerDeadline_ = deadline;
        armTimer();
    }
}

void QuicConnection::checkLinger() {
    if (lingerDeadline_ != UINT64_MAX && isLive() && settled()) {
        closeNow(0, make_error_code(Errc::connectionClosed));
    }
}

void QuicConnection::afterReceive() {
    auto me = shared_from_this();
    if (handshakeEvent_) {
        handshakeEvent_ = false;
        if (isLive()) {
            state_ = State::established;
            publishPaths();
            noteRelayPath();
            startUpgrade();
            if (role_ == Role::acceptor && !peerStreamOpened_) {
                streamOpenDeadline_ = monotonicNow() + nanoseconds(core_.options().streamOpenTimeout);
            }
            core_.connectionEstablished(me);
        }
    }
    if (role_ == Role::acceptor && state_ == State::established && peerStreamOpened_ && !readyAnnounced_) {
        readyAnnounced_ = true;
        core_.connectionReady(me);
    } else if (queued) {
        core_.queuedConnectionGrew(me);
    }
    if (!isLive()) {
        return;
    }
    bool delivered = false;
    if (auto reserved = rx_.wake()) {
        deliverReserved(std::move(*reserved));
        delivered = true;
    }
    grantCredit(false);
    completeWrites();
    if (finSent_ && finishWaiter_) {
        finishWaiter_->first.complete({});
        finishWaiter_.reset();
    }
    publishPaths();
    if (!upgrade_ && peerCandidates_) {
        startUpgrade(); // the peer runs through a relay we did not see at first
    }
    serviceUpgrade(monotonicNow());
    checkLinger();
    if (delivered) {
        // The reader's completion is already posted: let it run before the acknowledgement and
        // whatever else is due goes out, so received bytes reach their reader (a keystroke its
        // terminal, an echo its client) a packet's send sooner. Nothing waits on a timer for it.
        queueFlush();
    } else {
        flush();
    }
}

} // namespace quictransport::detail
