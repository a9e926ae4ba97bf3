/*
 * Buffers one stream's incoming bytes between the I/O thread and readers on any thread. The I/O
 * thread stages data and FIN without a lock, then publish() moves them under mutex_ into buffer_
 * that readers drain. At most one read is outstanding at a time: either waiting in waiter_, or
 * handed out by wake() and marked reserved_ until takeReserved() runs. Bytes handed to readers add
 * to credit_, which takeCredit() collects for the peer.
 */
#include "QuicTransport/detail/ReceiveSide.hpp"

#include "QuicTransport/Errors.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace quictransport::detail {
namespace {

constexpr std::uint64_t creditNudge = 1024 * 1024;

} // namespace

bool ReceiveSide::serve(ReadCompletion& completion, std::size_t limit) {
    if (!buffer_.empty()) {
        // A limit of zero still takes at least one byte; buffered bytes always come before the
        // FIN, reset or end state.
        Bytes bytes = buffer_.take(std::max<std::size_t>(limit, 1));
        credit_ += bytes.size();
        completion.complete({}, std::move(bytes));
    } else if (finished_) {
        // An empty byte set with no error signals end of stream.
        completion.complete({}, {});
    } else if (reset_) {
        completion.complete(make_error_code(Errc::streamReset), {});
    } else if (end_) {
        completion.complete(end_, {});
    } else {
        return false;
    }
    return true;
}

bool ReceiveSide::servable() const noexcept {
    return !buffer_.empty() || finished_ || reset_ || end_;
}

// With a threshold of 1 MiB, 300 KiB of read credit asks for nothing, while 1.2 MiB asks once;
// further requests wait until takeCredit() clears the flag.
bool ReceiveSide::creditWanted() noexcept {
    // Small amounts ride along with the acknowledgements the I/O thread sends anyway; a
    // sender that waits for credit gets it once a good part of a window has been read.
    if (credit_ < creditNudge || creditRequested_) {
        return false;
    }
    creditRequested_ = true;
    return true;
}

bool ReceiveSide::read(std::size_t limit, ReadCompletion completion, std::uint64_t operation) {
    std::lock_guard lock(mutex_);
    // A second read while one waits or is reserved fails immediately.
    if (waiter_ || reserved_) {
        completion.complete(make_error_code(Errc::operationInProgress), {});
        return false;
    }
    if (!serve(completion, limit)) {
        waiter_ = std::move(completion);
        waiterOperation_ = operation;
        waiterLimit_ = limit;
        // A read that has to wait earns no credit, so it asks for none.
        return false;
    }
    return creditWanted();
}

ReceiveSide::Taken ReceiveSide::takeReserved(std::size_t limit) {
    std::lock_guard lock(mutex_);
    reserved_ = false;
    Taken taken{};
    if (!buffer_.empty()) {
        taken.bytes = buffer_.take(std::max<std::size_t>(limit, 1));
        credit_ += taken.bytes.size();
    } else if (finished_) {
    } else if (reset_) {
        taken.error = make_error_code(Errc::streamReset);
    } else if (end_) {
        taken.error = end_;
    } else {
        // Only a discarded buffer can have emptied meanwhile: nobody reads it any more.
        taken.error = make_error_code(Errc::connectionClosed);
    }
    taken.askForCredit = creditWanted();
    return taken;
}

void ReceiveSide::cancel(std::uint64_t operation) {
    std::lock_guard lock(mutex_);
    if (waiter_ && waiterOperation_ == operation) {
        waiter_.complete(boost::asio::error::operation_aborted, {});
        waiter_ = {};
    }
}

void ReceiveSide::append(std::span<const std::uint8_t> data) {
    if (!discarding_) {
        staging_.append(data);
    }
}

void ReceiveSide::finish() {
    // The FIN takes effect only when published, so readers see it after the bytes appended before
    // it.
    stagedFinish_ = true;
}

void ReceiveSide::publish() {
    staging_.moveAllTo(buffer_);
    staging_.takeSparesFrom(buffer_);
    if (stagedFinish_) {
        finished_ = true;
    }
}

void ReceiveSide::reset() {
    staging_.clear();
    std::lock_guard lock(mutex_);
    reset_ = true;
    buffer_.clear();
    // With the buffer gone, serve reports the reset, unless a FIN was already published.
    if (waiter_ && serve(waiter_, waiterLimit_)) {
        waiter_ = {};
    }
}

void ReceiveSide::end(ErrorCode reason) {
    std::lock_guard lock(mutex_);
    // Staged bytes are published first, so readers still get them before the reason; only the
    // first reason is kept.
    publish();
    if (!end_) {
        end_ = reason;
    }
    if (waiter_ && serve(waiter_, waiterLimit_)) {
        waiter_ = {};
    }
}

void ReceiveSide::discard() {
    // Later appends are dropped.
    discarding_ = true;
    staging_.clear();
    std::lock_guard lock(mutex_);
    buffer_.clear();
}

std::optional<ReceiveSide::Reserved> ReceiveSide::wake() {
    std::lock_guard lock(mutex_);
    publish();
    if (!waiter_ || !servable()) {
        return std::nullopt;
    }
    // Until takeReserved() clears this, new reads fail with operationInProgress.
    reserved_ = true;
    return Reserved{std::move(waiter_), waiterLimit_};
}

std::uint64_t ReceiveSide::takeCredit() {
    std::lock_guard lock(mutex_);
    creditRequested_ = false;
    return std::exchange(credit_, 0);
}

} // namespace quictransport::detail
