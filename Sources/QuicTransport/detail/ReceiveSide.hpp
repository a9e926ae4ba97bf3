#pragma once

#include "QuicTransport/detail/Completion.hpp"
#include "QuicTransport/detail/StreamBuffers.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace quictransport::detail {

using ErrorCode = boost::system::error_code;
using ReadCompletion = Completion<void(ErrorCode, Bytes)>;

// The receiving half of a stream. The I/O thread fills it; readers on any thread drain it
// directly, so a read of bytes already here costs no trip through the I/O thread. Readers earn
// flow-control credit that the I/O thread hands to the peer. What arrives is staged without a
// lock and published to readers once per receive burst (wake()).
class ReceiveSide {
public:
    // A read the I/O thread found servable; its bytes are taken by takeReserved() on the reader's
    // own thread, so the copy does not load the I/O thread.
    struct Reserved {
        ReadCompletion completion;
        std::size_t limit;
    };
    struct Taken {
        ErrorCode error;
        Bytes bytes;
        bool askForCredit; // as read() returns
    };

    // Reader side (any thread). Returns true when the I/O thread should be asked to hand out
    // credit: once a good part of a window has been read since the last handout.
    bool read(std::size_t limit, ReadCompletion completion, std::uint64_t operation);
    void cancel(std::uint64_t operation);
    Taken takeReserved(std::size_t limit);

    // I/O thread.
    void append(std::span<const std::uint8_t> data);
    void finish();              // the peer sent its FIN, after what was appended
    void reset();               // the peer abandoned the stream; what is buffered is dropped
    void end(ErrorCode reason); // no more bytes will come; readers get reason once drained
    void discard();             // nobody reads any more
    // Publishes what was staged; returns the waiting read when it can now be served.
    std::optional<Reserved> wake();
    std::uint64_t takeCredit();

private:
    // Finishes completion from the buffer or the end state; false when it has to wait.
    bool serve(ReadCompletion& completion, std::size_t limit);
    bool servable() const noexcept;
    bool creditWanted() noexcept;
    void publish(); // with mutex_ held

    // I/O thread only.
    ReceiveBuffer staging_;
    bool stagedFinish_ = false;
    bool discarding_ = false;

    std::mutex mutex_;
    ReceiveBuffer buffer_;
    bool finished_ = false;
    bool reset_ = false;
    ErrorCode end_;
    ReadCompletion waiter_;
    bool reserved_ = false; // a served read is on its way to the reader
    std::uint64_t waiterOperation_ = 0;
    std::size_t waiterLimit_ = 0;
    std::uint64_t credit_ = 0;
    bool creditRequested_ = false;
};

} // namespace quictransport::detail
