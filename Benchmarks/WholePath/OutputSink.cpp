/*
 * Collects output appended by one thread for others to wait on. recent_ holds the newest bytes and
 * base_ counts the bytes cut from its front, so base_ + index is an offset into the whole output.
 * Each change notifies changed_, which wakes waitForTotal, waitFor and waitForEnd.
 */
#include "OutputSink.hpp"

#include <algorithm>

namespace quorlin::bench {

void OutputSink::append(std::string_view bytes) {
    {
        std::lock_guard guard(mutex_);
        // The buffer is trimmed to its last keepAfterCut bytes before appending: with 5,000 kept
        // and keepAfterCut at 1,000, 4,000 are cut and base_ rises by 4,000.
        if (recent_.size() + bytes.size() > keepLimit && recent_.size() > keepAfterCut) {
            const auto cut = recent_.size() - keepAfterCut;
            recent_.erase(0, cut);
            base_ += static_cast<std::int64_t>(cut);
        }
        recent_.append(bytes);
    }
    changed_.notify_all();
}

void OutputSink::end() {
    {
        std::lock_guard guard(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

std::int64_t OutputSink::total() const {
    std::lock_guard guard(mutex_);
    return base_ + static_cast<std::int64_t>(recent_.size());
}

bool OutputSink::ended() const {
    std::lock_guard guard(mutex_);
    return ended_;
}

bool OutputSink::waitForTotal(std::int64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return base_ + static_cast<std::int64_t>(recent_.size()) >= count; });
}

std::optional<std::int64_t> OutputSink::waitFor(std::string_view text, std::int64_t from,
                                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    std::int64_t searched = from;
    while (true) {
        const auto start = static_cast<std::size_t>(std::max<std::int64_t>(searched - base_, 0));
        // Returns the offset just past the match, which a caller can pass as `from` when looking
        // for the next marker.
        if (const auto at = recent_.find(text, start); at != std::string::npos)
            return base_ + static_cast<std::int64_t>(at + text.size());
        // The next search starts where a marker cut by a chunk boundary would begin.
        searched = std::max(searched, base_ + static_cast<std::int64_t>(recent_.size()) -
                                          static_cast<std::int64_t>(text.size()) + 1);
        // Checked after a search, so bytes appended before end() are still searched.
        if (ended_)
            return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return std::nullopt;
    }
}

bool OutputSink::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::string OutputSink::since(std::int64_t from) const {
    std::lock_guard guard(mutex_);
    // A `from` below base_ gives the whole kept window, and one past the end gives an empty
    // string.
    const auto start = static_cast<std::size_t>(std::clamp<std::int64_t>(from - base_, 0, recent_.size()));
    return recent_.substr(start);
}

} // namespace quorlin::bench
