/*
 * Checks BytePool, whose take hands out shared buffers and whose storage returns to the pool when
 * the last shared_ptr lets go. The pool keeps at most a given count of buffers, each no larger
 * than a given capacity. Tests cover storage reuse, both bounds, preferring a kept buffer that is
 * large enough, and buffers that outlive the pool or are used from several threads.
 */
#include "QuorlinCore/Coding/BytePool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorlin {
namespace {

TEST(BytePool, StorageOfALetGoBufferServesTheNextTake) {
    BytePool pool(2, 1024);
    auto first = pool.take(600);
    EXPECT_TRUE(first->empty());
    EXPECT_GE(first->capacity(), 600u);
    first->assign(600, 7);
    const auto* storage = first->data();

    // Storage returns only when the last owner drops it, so while this copy lives the pool keeps
    // nothing.
    std::shared_ptr<const Bytes> shared = first; // as a queued frame holds it
    first.reset();
    EXPECT_EQ(pool.keptCount(), 0u) << "still held";
    shared.reset();
    EXPECT_EQ(pool.keptCount(), 1u);

    const auto again = pool.take(500);
    EXPECT_EQ(again->data(), storage);
    EXPECT_TRUE(again->empty()) << "handed out cleared";
}

TEST(BytePool, KeepsNoMoreAndNoLargerBuffersThanItsBounds) {
    BytePool pool(2, 1024);
    {
        std::vector<std::shared_ptr<Bytes>> held;
        for (int i = 0; i < 4; ++i)
            held.push_back(pool.take(100));
        // The four buffers within the size bound come back but only two are kept, and the
        // 4096-byte one is refused, so exactly 2 remain.
        held.push_back(pool.take(4096)); // too large to keep
    }
    EXPECT_EQ(pool.keptCount(), 2u);

    // A buffer that grew past the bound while in use is not kept either.
    BytePool small(2, 1024);
    {
        // Size is judged on return, not on take: a buffer taken for 10 bytes and grown to 5000 is
        // not kept.
        auto grown = small.take(10);
        grown->resize(5000);
    }
    EXPECT_EQ(small.keptCount(), 0u);
}

TEST(BytePool, PrefersAKeptBufferThatIsLargeEnough) {
    BytePool pool(4, 1 << 20);
    auto small = pool.take(100);
    auto large = pool.take(10'000);
    const auto* largeStorage = large->data();
    small.reset();
    large.reset();
    // A take of 5,000 gets the 10,000-byte storage rather than the 100-byte one, which would have
    // to grow.
    EXPECT_EQ(pool.take(5'000)->data(), largeStorage);
}

TEST(BytePool, BuffersMayOutliveThePoolAndCrossThreads) {
    std::shared_ptr<Bytes> survivor;
    {
        BytePool pool(4, 1024);
        survivor = pool.take(100);
    }
    survivor->push_back(1); // the storage is still the holder's
    survivor.reset();

    BytePool shared(8, 4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 1000; ++i) {
                // Each buffer returns at the end of its iteration, so takes and returns interleave
                // across four threads; the count bound must still hold.
                auto b = shared.take(256);
                b->assign(256, static_cast<std::uint8_t>(i));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(shared.keptCount(), 8u);
}

} // namespace
} // namespace quorlin
