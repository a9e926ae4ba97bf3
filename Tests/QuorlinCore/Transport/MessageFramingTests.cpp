#include "QuorlinCore/Transport/MessageFraming.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

namespace framing = MessageFraming;

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

TEST(MessageFramingTest, FramesALengthInFrontOfThePayload) {
    EXPECT_EQ(framing::frame({}), (Bytes{0, 0, 0, 0}));
    const Bytes framed = framing::frame(pattern(256));
    ASSERT_EQ(framed.size(), 260u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), pattern(256));
    EXPECT_EQ(framing::frame(pattern(0x010203))[1], 0x01);
}

TEST(MessageFramingTest, DeframeKeepsWhatIsIncomplete) {
    struct Case {
        const char* name;
        Bytes buffer;
    };
    const Case cases[] = {
        {"empty", {}},
        {"three bytes of a length", {0, 0, 0}},
        {"length 5 and two payload bytes", {0, 0, 0, 5, 0xAA, 0xBB}},
    };
    for (const auto& c : cases) {
        Bytes buffer = c.buffer;
        EXPECT_TRUE(framing::deframe(buffer).empty()) << c.name;
        EXPECT_EQ(buffer, c.buffer) << c.name;
    }
}

TEST(MessageFramingTest, DeframesAnEmptyPayload) {
    Bytes buffer{0, 0, 0, 0};
    const auto payloads = framing::deframe(buffer);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_TRUE(payloads[0].empty());
    EXPECT_TRUE(buffer.empty());
}

TEST(MessageFramingTest, CutsFramesInOrderAndWaitsForTheRest) {
    const Bytes third = framing::frame(pattern(100, 3));
    Bytes buffer = framing::frame(pattern(10, 1));
    append(buffer, framing::frame(pattern(20, 2)));
    append(buffer, Bytes(third.begin(), third.begin() + 50));

    auto payloads = framing::deframe(buffer);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], pattern(10, 1));
    EXPECT_EQ(payloads[1], pattern(20, 2));
    EXPECT_EQ(buffer, Bytes(third.begin(), third.begin() + 50));

    // The payloads are copies: changing the buffer leaves them alone.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    buffer.assign(third.begin(), third.begin() + 50);
    EXPECT_EQ(payloads[1], pattern(20, 2));

    buffer.insert(buffer.end(), third.begin() + 50, third.end());
    payloads = framing::deframe(buffer);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], pattern(100, 3));
    EXPECT_TRUE(buffer.empty());
}

TEST(MessageFramingTest, ByteByByteArrivalGivesTheSamePayloads) {
    Bytes stream;
    for (std::size_t size : {0u, 1u, 7u, 300u, 0u})
        append(stream, framing::frame(pattern(size, 5)));
    Bytes buffer;
    std::vector<Bytes> received;
    for (std::uint8_t byte : stream) {
        buffer.push_back(byte);
        for (auto& p : framing::deframe(buffer))
            received.push_back(std::move(p));
    }
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[3], pattern(300, 5));
    EXPECT_TRUE(buffer.empty());
}

TEST(MessageFramingTest, AcceptsTheLargestFrameOnceComplete) {
    const Bytes payload = pattern(framing::maxFrameSize, 9);
    const Bytes framed = framing::frame(payload);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x00}));

    Bytes buffer(framed.begin(), framed.end() - 1);
    EXPECT_TRUE(framing::deframe(buffer).empty());
    EXPECT_EQ(buffer.size(), framed.size() - 1);
    buffer.push_back(framed.back());
    const auto payloads = framing::deframe(buffer);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], payload);
    EXPECT_TRUE(buffer.empty());
}

TEST(MessageFramingTest, AnOversizeLengthEmptiesTheBufferAfterDeliveringWhatCameBefore) {
    Bytes buffer = framing::frame(pattern(8, 1));
    append(buffer, Bytes{0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB});
    append(buffer, framing::frame(pattern(4, 2)));
    const auto payloads = framing::deframe(buffer);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], pattern(8, 1));
    EXPECT_TRUE(buffer.empty());

    Bytes huge{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(framing::deframe(huge).empty());
    EXPECT_TRUE(huge.empty());
}

TEST(MessageFramingTest, WritersGetNoFrameThePeerWouldRefuse) {
    const Bytes largest(framing::maxFrameSize, 1);
    const auto framed = framing::frameChecked(largest);
    ASSERT_TRUE(framed.has_value());
    EXPECT_EQ(framed->size(), framing::maxFrameSize + 4);
    EXPECT_FALSE(framing::frameChecked(Bytes(framing::maxFrameSize + 1, 1)).has_value());
    // The plain form stays without a limit.
    EXPECT_EQ(framing::frame(Bytes(framing::maxFrameSize + 1, 1)).size(), framing::maxFrameSize + 5);
}

TEST(MessageFramingTest, OneChunkOfManySmallFramesIsCutCompletely) {
    // 200,000 frames in one chunk: cutting each off the front separately would move gigabytes.
    constexpr std::size_t count = 200'000;
    Bytes buffer;
    buffer.reserve(count * 6);
    for (std::size_t i = 0; i < count; ++i)
        append(buffer, framing::frame(Bytes{static_cast<std::uint8_t>(i), 1}));
    buffer.push_back(0);
    const auto payloads = framing::deframe(buffer);
    ASSERT_EQ(payloads.size(), count);
    EXPECT_EQ(payloads[count - 1], (Bytes{static_cast<std::uint8_t>(count - 1), 1}));
    EXPECT_EQ(buffer, Bytes{0});
}

} // namespace
} // namespace quorlin
