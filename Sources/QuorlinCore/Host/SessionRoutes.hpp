#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Messages/QuorlinMessage.hpp"
#include "QuorlinCore/Transport/IrohSession.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorlin {

// What the terminals' readers and the transports' read tasks may do without the host's main
// executor: a keystroke goes from the read task into its terminal, and a terminal's output from
// its reader onto the device's streams. The main executor keeps this table up to date (the live
// transport sessions, the running terminals) and is told afterwards, for state, events and
// back-pressure.
//
// One lock guards the output side, and every message the host sends its devices through `send`
// or `sendOutput` is handed to the transports under it, so the table's changes and the messages
// keep one order: a session's output goes straight out only once its start has gone out and no
// earlier chunk of it waits on the main executor, and nothing of it once it is closed. The input
// side has a lock of its own, never held while a transport is handed anything, so a read task
// never waits for a send. Any thread.
class SessionRoutes {
public:
    // Hands a device's input to a terminal without waiting; called under the lock.
    using InputWriter = std::function<void(ByteView)>;

    // What became of a chunk of output handed to `sendOutput`.
    enum class Output {
        // Handed to the transports.
        sent,
        // Handed to the transports, and a stream is now backlogged: the session's output is held
        // from now on (it takes the main executor's road) until `release`.
        sentAndHeld,
        // Must take the main executor's road (`sendQueuedOutput`), counted as waiting there.
        queue,
        // The session is closed or replaced: nothing of it goes out any more.
        dropped,
    };

    // The transport sessions messages go to: the current one and those kept for a hand-off.
    void setTransports(std::vector<std::shared_ptr<IrohSession>> transports);
    // Hands `message` to every transport; true when a stream is now backlogged.
    bool send(const QuorlinMessage& message);
    // The approval the devices are under now: it changes with every `passApprovalChange`.
    std::uint64_t approval();
    // Hands `message` to every transport as `send` does, unless the approval changed since
    // `approval` was read: the answer to a request of a device replaced or revoked meanwhile
    // concerns no device that may receive it now. False when it was dropped.
    bool sendUnderApproval(const QuorlinMessage& message, std::uint64_t approval);

    // A registered terminal, by id and registration serial. Its output takes the main executor's
    // road until `open`.
    void add(const Uuid& id, std::uint64_t serial, InputWriter writer);
    // Forgets the session (only the registration `serial`, when given).
    void remove(const Uuid& id, std::optional<std::uint64_t> serial = std::nullopt);
    void clear();
    // The session's start has gone out: its output may now go straight to the transports.
    void open(const Uuid& id, std::uint64_t serial);
    // The main executor holds the session's output (a stream is backlogged), or lets it go.
    void hold(const Uuid& id);
    void release(const Uuid& id);

    // On a terminal's reader.
    Output sendOutput(const Uuid& id, std::uint64_t serial, const Bytes& chunk);
    // On a terminal's reader: sends an event of the session that asks nothing of the main
    // executor when its output goes straight out (after the chunk it follows); false when it must
    // take the main executor's road.
    bool sendEvent(const Uuid& id, std::uint64_t serial, const QuorlinMessage& message);
    // On the main executor, for a chunk `sendOutput` answered `queue` for: none when the session
    // is gone, else whether a stream is now backlogged.
    std::optional<bool> sendQueuedOutput(const Uuid& id, std::uint64_t serial, const Bytes& chunk);

    // A message from a device was posted to the main executor, or has been handled there.
    void receivedQueued();
    void receivedHandled();
    // On a transport's read task: writes a terminal frame that came sealed and authenticated
    // from `transport` under approval `approvalGeneration` into the session's terminal when that
    // is a live transport still under that approval, the session a registered terminal and
    // nothing received waits on the main executor before it. False when the frame must take the
    // main executor's road.
    bool writeInput(const IrohSession* transport, std::int64_t approvalGeneration,
                    const TerminalFrame& frame);

    // After a transport's approval changed (its generation raised): returns once nothing begun
    // under the earlier approval is still being handed on, so that no keystroke read under it is
    // handed to a terminal afterwards and no message chosen for its streams is still on its way.
    // What a terminal was handed before stays with it: on approving another device, keystrokes
    // the terminal had already queued (its program was not reading) are still written after
    // `approve` returns, in order, as bytes already in the kernel's pty buffer would be.
    void passApprovalChange();

private:
    struct Entry {
        std::uint64_t serial = 0;
        bool open = false;
        bool held = false;
        // Chunks that took the main executor's road and have not gone out yet.
        std::size_t queued = 0;
    };

    bool sendLocked(const QuorlinMessage& message);
    Entry* find(const Uuid& id, std::uint64_t serial);

    // Output side.
    std::mutex mutex_;
    std::vector<std::shared_ptr<IrohSession>> transports_;
    std::map<Uuid, Entry> sessions_;
    std::uint64_t approval_ = 0;

    // Input side.
    struct Writer {
        std::uint64_t serial = 0;
        InputWriter write;
    };
    std::mutex inputMutex_;
    std::vector<const IrohSession*> liveTransports_;
    std::map<Uuid, Writer> writers_;
    std::size_t receivedQueued_ = 0;
};

} // namespace quorlin
