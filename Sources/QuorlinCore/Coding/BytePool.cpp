#include "QuorlinCore/Coding/BytePool.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorlin {

struct BytePool::State {
    State(std::size_t kept, std::size_t capacity) : maxKept(kept), maxKeptCapacity(capacity) {
        free.reserve(maxKept); // so that a return never allocates
    }

    const std::size_t maxKept;
    const std::size_t maxKeptCapacity;
    mutable std::mutex lock;
    std::vector<Bytes> free;
};

// Returns a buffer's storage to the pool once its last owner is gone. Holds the pool's state, so
// a buffer may outlive the pool object.
struct BytePool::GiveBack {
    std::shared_ptr<State> state;

    void operator()(Bytes* bytes) const noexcept {
        std::unique_ptr<Bytes> owned(bytes);
        if (owned->capacity() == 0 || owned->capacity() > state->maxKeptCapacity)
            return;
        owned->clear();
        std::lock_guard guard(state->lock);
        if (state->free.size() < state->maxKept)
            state->free.push_back(std::move(*owned));
    }
};

BytePool::BytePool(std::size_t maxKept, std::size_t maxKeptCapacity)
    : state_(std::make_shared<State>(maxKept, maxKeptCapacity)) {}

std::shared_ptr<Bytes> BytePool::take(std::size_t capacity) {
    Bytes storage;
    {
        std::lock_guard guard(state_->lock);
        auto& free = state_->free;
        if (!free.empty()) {
            // The first buffer that is large enough, else the largest, which then grows.
            auto found = std::find_if(free.begin(), free.end(),
                                      [capacity](const Bytes& b) { return b.capacity() >= capacity; });
            if (found == free.end()) {
                found = std::max_element(free.begin(), free.end(), [](const Bytes& a, const Bytes& b) {
                    return a.capacity() < b.capacity();
                });
            }
            storage = std::move(*found);
            free.erase(found);
        }
    }
    storage.reserve(capacity);
    return std::shared_ptr<Bytes>(new Bytes(std::move(storage)), GiveBack{state_});
}

std::size_t BytePool::keptCount() const {
    std::lock_guard guard(state_->lock);
    return state_->free.size();
}

BytePool& BytePool::frames() {
    // Terminal output travels in frames of about 88 KiB and file contents in frames of up to
    // about 350 KiB; larger frames are rare and are not kept. Sixteen cover the frames a busy
    // stream has queued or in flight at once.
    static BytePool pool(16, 512 * 1024);
    return pool;
}

} // namespace quorlin
