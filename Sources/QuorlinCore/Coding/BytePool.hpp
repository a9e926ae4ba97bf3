#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstddef>
#include <memory>

namespace quorlin {

// Recycles the storage of large byte buffers that are made and dropped at a steady rate, such as
// outgoing frames. glibc gives a freed block of that size back to the system when it sits at the
// top of the heap and takes it again at the next allocation, so a stream of frames would cost
// page faults on every frame; a buffer from here keeps its storage and hands it to the next
// caller instead. Safe to use from any thread.
class BytePool {
public:
    // Keeps at most `maxKept` buffers, none larger than `maxKeptCapacity` bytes.
    BytePool(std::size_t maxKept, std::size_t maxKeptCapacity);

    // An empty buffer with room for `capacity` bytes, often without allocating. Its storage goes
    // back to the pool when the last shared owner lets go, even after the pool itself is gone.
    std::shared_ptr<Bytes> take(std::size_t capacity = 0);

    // How many buffers wait for reuse.
    std::size_t keptCount() const;

    // The pool outgoing frames are drawn from.
    static BytePool& frames();

private:
    struct State;
    struct GiveBack;
    std::shared_ptr<State> state_;
};

} // namespace quorlin
