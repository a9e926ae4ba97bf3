#include "QuorlinCore/Client/TerminalBuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quorlin {
namespace {

// The byte that absolute offset `n` carries: varied enough that a shifted or reordered copy
// shows, and periodic at no small power of two.
std::uint8_t byteAt(std::int64_t n) {
    return static_cast<std::uint8_t>((n * 131 + n / 251) & 0xFF);
}

Bytes pattern(std::int64_t from, std::int64_t length) {
    Bytes out(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i)
        out[static_cast<std::size_t>(i)] = byteAt(from + i);
    return out;
}

// Appends chunks of the given sizes, continuing the pattern across chunks.
TerminalBuffer filled(const std::vector<std::int64_t>& chunks) {
    TerminalBuffer buffer;
    for (const auto size : chunks)
        buffer.append(pattern(buffer.totalBytes(), size));
    return buffer;
}

// Every retained byte sits where the absolute offset says.
void expectRetainsTail(const TerminalBuffer& buffer) {
    ASSERT_EQ(buffer.data(), pattern(buffer.droppedBytes(), static_cast<std::int64_t>(buffer.data().size())));
}

TEST(TerminalBuffer, TrimsOnlyPastTheThresholdDownToTheKeptSize) {
    struct Case {
        std::vector<std::int64_t> chunks;
        std::int64_t retained;
        std::int64_t dropped;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{327'680}, 327'680, 0},
        {{327'680, 1}, 262'144, 65'537},
        {{262'144, 65'536, 1}, 262'144, 65'537},
        {{1'000'000}, 262'144, 737'856},
        // The new chunk alone is smaller than what is kept: the rest comes from the old bytes.
        {{300'000, 100'000}, 262'144, 137'856},
        // The new chunk is exactly what is kept: nothing of the old bytes stays.
        {{327'680, 262'144}, 262'144, 327'680},
        // After a trim the buffer grows again up to the threshold before the next one.
        {{327'681, 65'536}, 327'680, 65'537},
        {{327'681, 65'537}, 262'144, 131'074},
    };
    for (const auto& c : cases) {
        const auto buffer = filled(c.chunks);
        SCOPED_TRACE(::testing::PrintToString(c.chunks));
        EXPECT_EQ(static_cast<std::int64_t>(buffer.data().size()), c.retained);
        EXPECT_EQ(buffer.droppedBytes(), c.dropped);
        EXPECT_EQ(buffer.totalBytes(), c.retained + c.dropped);
        expectRetainsTail(buffer);
    }
}

TEST(TerminalBuffer, ManySmallAppendsStayWithinTheThreshold) {
    TerminalBuffer buffer;
    std::int64_t appended = 0;
    for (int i = 0; i < 2'000; ++i) {
        const std::int64_t size = 1 + (i * 7919) % 1'500;
        buffer.append(pattern(appended, size));
        appended += size;
        ASSERT_LE(buffer.data().size(), 327'680u);
        ASSERT_EQ(buffer.totalBytes(), appended);
    }
    EXPECT_GT(buffer.droppedBytes(), 0);
    expectRetainsTail(buffer);
}

TEST(TerminalBuffer, SlicesByAbsoluteOffset) {
    const auto buffer = filled({200'000, 200'000}); // dropped 137,856, total 400,000
    const std::int64_t dropped = buffer.droppedBytes();
    const std::int64_t total = buffer.totalBytes();
    ASSERT_EQ(total, 400'000);
    struct Case {
        std::int64_t offset;
        std::int64_t firstOffset; // absolute offset of the slice's first byte
    };
    const Case cases[] = {
        {0, dropped},
        {-1, dropped},
        {std::numeric_limits<std::int64_t>::min(), dropped},
        {dropped - 1, dropped},
        {dropped, dropped},
        {dropped + 1, dropped + 1},
        {250'000, 250'000},
        {total - 1, total - 1},
        {total, total},
        {total + 1, total},
        {std::numeric_limits<std::int64_t>::max(), total},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(buffer.slice(c.offset), pattern(c.firstOffset, total - c.firstOffset));
    }
    EXPECT_TRUE(TerminalBuffer().slice(0).empty());
}

TEST(TerminalBuffer, OffsetsPassTwoGibibytes) {
    const Bytes chunk = pattern(0, 4 << 20);
    TerminalBuffer buffer;
    const int chunks = 600; // 2.34 GiB in all
    for (int i = 0; i < chunks; ++i)
        buffer.append(chunk);
    const std::int64_t total = std::int64_t{chunks} * static_cast<std::int64_t>(chunk.size());
    EXPECT_EQ(buffer.totalBytes(), total);
    EXPECT_EQ(buffer.droppedBytes(), total - 262'144);
    const Bytes tail = buffer.slice(total - 10);
    EXPECT_EQ(tail, Bytes(chunk.end() - 10, chunk.end()));
    EXPECT_EQ(buffer.slice(total - 262'144), buffer.data());
}

TEST(TerminalBuffer, AppendingItsOwnBytes) {
    TerminalBuffer small;
    small.append(toBytes("abc"));
    small.append(small.data());
    EXPECT_EQ(small.data(), toBytes("abcabc"));

    auto full = filled({327'680});
    const Bytes before = full.data();
    full.append(full.data());
    EXPECT_EQ(full.data(), Bytes(before.end() - 262'144, before.end()));
    EXPECT_EQ(full.droppedBytes(), 327'680 * 2 - 262'144);
}

TEST(TerminalBuffer, EqualOnlyWithTheSameBytesAndDroppedCount) {
    const Bytes x(262'144, 'x');
    TerminalBuffer trimmed;
    trimmed.append(Bytes(327'681, 'x'));
    TerminalBuffer untrimmed;
    untrimmed.append(x);
    EXPECT_EQ(trimmed.data(), untrimmed.data());
    EXPECT_NE(trimmed, untrimmed);

    TerminalBuffer inPieces;
    inPieces.append(Bytes(200'000, 'x'));
    inPieces.append(Bytes(127'681, 'x'));
    EXPECT_EQ(inPieces, trimmed);

    TerminalBuffer other;
    other.append(toBytes("ab"));
    TerminalBuffer otherBytes;
    otherBytes.append(toBytes("ba"));
    EXPECT_NE(other, otherBytes);
    EXPECT_EQ(TerminalBuffer(), TerminalBuffer());
}

} // namespace
} // namespace quorlin
