#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::bench {

// What one terminal session has sent its client so far, fed by whichever thread receives it and
// read by the bench thread: the byte count, the recent bytes (to find markers in) and whether the
// session has ended. Recent bytes are kept up to a few MiB and then cut back to the last 64 KiB,
// so a flood costs one copy per byte and no front-erase per chunk.
class OutputSink {
public:
    void append(std::string_view bytes);
    // The session ended (its stream closed or the host reported its end).
    void end();

    std::int64_t total() const;
    bool ended() const;
    // Waits until `total() >= count`; false when `limit` passes first.
    bool waitForTotal(std::int64_t count, std::chrono::milliseconds limit);
    // Waits until `text` appears at or after absolute offset `from`; returns the offset just past
    // it, or none when `limit` passes or the session ends first.
    std::optional<std::int64_t> waitFor(std::string_view text, std::int64_t from,
                                        std::chrono::milliseconds limit);
    // Waits until the session ends; false when `limit` passes first.
    bool waitForEnd(std::chrono::milliseconds limit);
    // The retained bytes from absolute offset `from` (those still kept).
    std::string since(std::int64_t from) const;

private:
    // Recent bytes kept before a cut (4 MiB), and kept after it (64 KiB).
    static constexpr std::size_t keepLimit = 4u << 20;
    static constexpr std::size_t keepAfterCut = 64u << 10;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string recent_;
    // Absolute offset of recent_[0].
    std::int64_t base_ = 0;
    bool ended_ = false;
};

} // namespace quorlin::bench
