/*
 * Tests MessageFraming, which puts a four-byte big-endian length in front of each payload and cuts
 * complete frames back out of a receive buffer, leaving any unfinished tail in place. Most tests
 * run against both cutters, the copying deframe and the view-based deframeInPlace, so that they
 * must agree on the same inputs. The file replaces the global operator new and delete so that one
 * test can count the large blocks allocated while it streams frames. Other tests check the frame
 * size limit on both the writing and the reading side, and check that encodeFrame produces what
 * MessageCodec would write.
 */
#include "QuorlinCore/Transport/MessageFraming.hpp"

#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

// Counts the allocations of at least largeAllocation bytes made while counting is on, so that
// tests can tell a path that allocates per frame from one that reuses its buffers.
namespace {
constexpr std::size_t largeAllocation = 16 * 1024;
std::atomic<bool> counting{false};
std::atomic<std::size_t> largeAllocations{0};
} // namespace

// Every plain form is replaced, all on malloc and free, so that no block crosses between this
// allocator and another one (the sanitizer's included).
void* operator new(std::size_t size) {
    // Relaxed loads suffice: the flag is only switched on the test's own thread around `run`. A
    // large allocation made on any thread while it is on is counted too.
    if (size >= largeAllocation && counting.load(std::memory_order_relaxed))
        largeAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, so a zero-size request asks for one byte, and new still returns a
    // distinct non-null pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    // Throwing here is what lets the nothrow forms below turn a failed allocation into nullptr.
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    // Array requests go through the scalar form, so they are counted as well.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        // Delegating keeps one counting path; any throw becomes the null result the nothrow
        // contract demands.
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}

// GCC cannot see that the replaced operator new above is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    // Each form frees with free, matching the malloc every new above uses.
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// The sized forms ignore the size, because free needs none.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace quorlin {
namespace {

namespace framing = MessageFraming;

// The large allocations `run` makes.
template <class F> std::size_t largeAllocationsOf(F&& run) {
    // The count is reset before counting is turned on, so calls do not accumulate; the counter is
    // global, so calls must not overlap.
    largeAllocations = 0;
    counting = true;
    run();
    counting = false;
    return largeAllocations;
}

// deframeInPlace with its views copied out, so that both cutters answer to the same tests.
std::vector<Bytes> deframeViews(Bytes& buffer) {
    // Each view is copied before the loop asks for the next one, giving the same result type as
    // deframe.
    std::vector<Bytes> payloads;
    for (auto payload : framing::deframeInPlace(buffer))
        payloads.emplace_back(payload.begin(), payload.end());
    return payloads;
}

using Cutter = std::vector<Bytes> (*)(Bytes&);
// Every test that loops over this table runs once per cutter, and SCOPED_TRACE names the cutter in
// any failure.
const std::pair<const char*, Cutter> cutters[] = {{"deframe", framing::deframe},
                                                  {"deframeInPlace", deframeViews}};

// Byte i is seed + 31·i wrapped to 8 bits, e.g. pattern(3, 0) is {0, 31, 62}; different seeds tell
// frames apart.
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
    // The length is big-endian: 256 becomes {00, 00, 01, 00}, and a payload of 0x010203 bytes has
    // 0x01 in header byte 1.
    EXPECT_EQ(framing::frame({}), (Bytes{0, 0, 0, 0}));
    const Bytes framed = framing::frame(pattern(256));
    ASSERT_EQ(framed.size(), 260u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), pattern(256));
    EXPECT_EQ(framing::frame(pattern(0x010203))[1], 0x01);
}

TEST(MessageFramingTest, DeframeKeepsWhatIsIncomplete) {
    for (const auto& [name, cut] : cutters) {
        SCOPED_TRACE(name);
        struct Case {
            const char* name;
            Bytes buffer;
        };
        // Three ways to be short: no bytes, three of the four header bytes, and a header promising
        // 5 bytes with only 2 present. Each must give no payload and leave the buffer exactly as
        // it was.
        const Case cases[] = {
            {"empty", {}},
            {"three bytes of a length", {0, 0, 0}},
            {"length 5 and two payload bytes", {0, 0, 0, 5, 0xAA, 0xBB}},
        };
        for (const auto& c : cases) {
            Bytes buffer = c.buffer;
            EXPECT_TRUE(cut(buffer).empty()) << c.name;
            EXPECT_EQ(buffer, c.buffer) << c.name;
        }
    }
}

TEST(MessageFramingTest, DeframesAnEmptyPayload) {
    for (const auto& [name, cut] : cutters) {
        SCOPED_TRACE(name);
        // A zero length is a complete frame: it yields one empty payload and consumes its four
        // header bytes.
        Bytes buffer{0, 0, 0, 0};
        const auto payloads = cut(buffer);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_TRUE(payloads[0].empty());
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(MessageFramingTest, CutsFramesInOrderAndWaitsForTheRest) {
    for (const auto& [name, cut] : cutters) {
        SCOPED_TRACE(name);
        // The buffer holds 14 + 24 bytes of complete frames, then the first 50 of the third
        // frame's 104.
        const Bytes third = framing::frame(pattern(100, 3));
        Bytes buffer = framing::frame(pattern(10, 1));
        append(buffer, framing::frame(pattern(20, 2)));
        append(buffer, Bytes(third.begin(), third.begin() + 50));

        auto payloads = cut(buffer);
        ASSERT_EQ(payloads.size(), 2u);
        EXPECT_EQ(payloads[0], pattern(10, 1));
        EXPECT_EQ(payloads[1], pattern(20, 2));
        EXPECT_EQ(buffer, Bytes(third.begin(), third.begin() + 50));

        // The payloads are copies: changing the buffer leaves them alone.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        // Only the tail is refilled, so payloads[1] must be unchanged if it owns its bytes.
        buffer.assign(third.begin(), third.begin() + 50);
        EXPECT_EQ(payloads[1], pattern(20, 2));

        buffer.insert(buffer.end(), third.begin() + 50, third.end());
        payloads = cut(buffer);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0], pattern(100, 3));
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(MessageFramingTest, ByteByByteArrivalGivesTheSamePayloads) {
    for (const auto& [name, cut] : cutters) {
        SCOPED_TRACE(name);
        Bytes stream;
        // Cutting after every single byte exercises each split point, including inside headers and
        // around the two empty payloads.
        for (std::size_t size : {0u, 1u, 7u, 300u, 0u})
            append(stream, framing::frame(pattern(size, 5)));
        Bytes buffer;
        std::vector<Bytes> received;
        for (std::uint8_t byte : stream) {
            buffer.push_back(byte);
            for (auto& p : cut(buffer))
                received.push_back(std::move(p));
        }
        ASSERT_EQ(received.size(), 5u);
        EXPECT_EQ(received[3], pattern(300, 5));
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(MessageFramingTest, AcceptsTheLargestFrameOnceComplete) {
    for (const auto& [name, cut] : cutters) {
        SCOPED_TRACE(name);
        const Bytes payload = pattern(framing::maxFrameSize, 9);
        const Bytes framed = framing::frame(payload);
        // maxFrameSize is 0x01000000 bytes, the length this header spells.
        EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x01, 0x00, 0x00, 0x00}));

        Bytes buffer(framed.begin(), framed.end() - 1);
        EXPECT_TRUE(cut(buffer).empty());
        EXPECT_EQ(buffer.size(), framed.size() - 1);
        buffer.push_back(framed.back());
        const auto payloads = cut(buffer);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0], payload);
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(MessageFramingTest, AnOversizeLengthEmptiesTheBufferAfterDeliveringWhatCameBefore) {
    for (const auto& [name, cut] : cutters) {
        SCOPED_TRACE(name);
        Bytes buffer = framing::frame(pattern(8, 1));
        // The length 0x01000001 is one past maxFrameSize; the frame before it is still delivered,
        // but everything from it on is dropped, including the valid frame after it.
        append(buffer, Bytes{0x01, 0x00, 0x00, 0x01, 0xAA, 0xBB});
        append(buffer, framing::frame(pattern(4, 2)));
        const auto payloads = cut(buffer);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0], pattern(8, 1));
        EXPECT_TRUE(buffer.empty());

        // Even a lone header of the largest 32-bit length, with no payload behind it, is enough to
        // empty the buffer.
        Bytes huge{0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_TRUE(cut(huge).empty());
        EXPECT_TRUE(huge.empty());
    }
}

TEST(MessageFramingTest, WritersGetNoFrameThePeerWouldRefuse) {
    const Bytes largest(framing::maxFrameSize, 1);
    // frameChecked gives a value up to and including maxFrameSize and nullopt one byte above it.
    const auto framed = framing::frameChecked(largest);
    ASSERT_TRUE(framed.has_value());
    EXPECT_EQ(framed->size(), framing::maxFrameSize + 4);
    EXPECT_FALSE(framing::frameChecked(Bytes(framing::maxFrameSize + 1, 1)).has_value());
    // The plain form stays without a limit.
    EXPECT_EQ(framing::frame(Bytes(framing::maxFrameSize + 1, 1)).size(), framing::maxFrameSize + 5);
}

TEST(MessageFramingTest, OneChunkOfManySmallFramesIsCutCompletely) {
    for (const auto& [name, cut] : cutters) {
        SCOPED_TRACE(name);
        // 200,000 frames in one chunk: cutting each off the front separately would move gigabytes.
        constexpr std::size_t count = 200'000;
        Bytes buffer;
        // Each frame is 4 header bytes plus 2 payload bytes, hence count·6.
        buffer.reserve(count * 6);
        for (std::size_t i = 0; i < count; ++i)
            append(buffer, framing::frame(Bytes{static_cast<std::uint8_t>(i), 1}));
        // A single trailing header byte must survive the cut, showing that the unfinished tail is
        // kept after many frames.
        buffer.push_back(0);
        const auto payloads = cut(buffer);
        ASSERT_EQ(payloads.size(), count);
        EXPECT_EQ(payloads[count - 1], (Bytes{static_cast<std::uint8_t>(count - 1), 1}));
        EXPECT_EQ(buffer, Bytes{0});
    }
}

TEST(MessageFramingTest, InPlacePayloadsMayBeOpenedWhereTheyLie) {
    // Payloads are decoded straight from the views into `buffer`, without copying them first.
    const SessionCipher cipher(SymmetricKey(SymmetricKey::Storage{7, 1, 9}));
    const auto ping = QuorlinMessage::ping();
    const auto output =
        QuorlinMessage::terminalFrame({*Uuid::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF"), pattern(5000)});
    Bytes buffer = framing::frame(MessageCodec::encode(ping, &cipher));
    append(buffer, framing::frame(MessageCodec::encode(output, &cipher)));
    // This header announces 9 bytes but only 1 follows, so these 5 bytes must remain after the
    // loop.
    append(buffer, Bytes{0, 0, 0, 9, 1});

    std::vector<MessageCodec::Frame> frames;
    for (auto payload : framing::deframeInPlace(buffer))
        frames.push_back(MessageCodec::decodeFrameInPlace(payload, &cipher));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (MessageCodec::Frame{ping, true}));
    EXPECT_EQ(frames[1], (MessageCodec::Frame{output, true}));
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 9, 1}));

    // Leaving the loop early still takes every complete frame, as deframe does.
    buffer = framing::frame(pattern(3));
    append(buffer, framing::frame(pattern(4)));
    for (auto payload : framing::deframeInPlace(buffer)) {
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern(3));
        break;
    }
    // The second frame is gone too, although the loop body never saw it.
    EXPECT_TRUE(buffer.empty());
}

TEST(MessageFramingTest, EncodedFramesCarryWhatTheCodecWouldWrite) {
    const SessionCipher cipher(SymmetricKey(SymmetricKey::Storage{3, 4}));
    const auto refusal =
        QuorlinMessage::deviceApproval({*Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), false});
    const auto output = QuorlinMessage::terminalFrame(
        {*Uuid::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF"), pattern(70'000)});
    struct Case {
        const char* name;
        QuorlinMessage message;
        const SessionCipher* cipher;
        bool sealed;
    };
    const Case cases[] = {
        {"terminal output, sealed", output, &cipher, true},
        {"ping, sealed", QuorlinMessage::ping(), &cipher, true},
        {"refusal without a key, plain", refusal, nullptr, false},
        {"refusal with a key, sealed", refusal, &cipher, true},
    };
    for (const auto& c : cases) {
        const auto framed = framing::encodeFrame(c.message, c.cipher);
        ASSERT_TRUE(framed.has_value()) << c.name;
        // The framed size is header + 1 flag byte + JSON text, plus 28 bytes when the message is
        // sealed.
        const std::size_t textSize = c.message.toJsonText().size();
        EXPECT_EQ((*framed)->size(), framing::headerSize + 1 + textSize + (c.sealed ? 28 : 0)) << c.name;
        Bytes buffer = **framed;
        const auto payloads = framing::deframe(buffer);
        ASSERT_EQ(payloads.size(), 1u) << c.name;
        EXPECT_EQ(payloads[0][0], c.sealed ? MessageCodec::sealedFlag : MessageCodec::plainFlag) << c.name;
        EXPECT_EQ(MessageCodec::decodeFrame(payloads[0], &cipher), (MessageCodec::Frame{c.message, c.sealed}))
            << c.name;
    }
    // A ping without a cipher is refused with PairingError, while the refusal case above may go
    // plain.
    EXPECT_THROW(framing::encodeFrame(QuorlinMessage::ping(), nullptr), PairingError);

    // Base64 makes 3 bytes 4: this output is just too large for a frame the peer accepts.
    const auto tooLarge = QuorlinMessage::terminalFrame(
        {*Uuid::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF"), Bytes(framing::maxFrameSize / 4 * 3, 1)});
    EXPECT_FALSE(framing::encodeFrame(tooLarge, &cipher).has_value());
}

// A host flooded with terminal output frames, queues and writes 64 KiB chunks for as long as the
// flood lasts: past the first few frames neither side may allocate a frame-sized block per frame
// (glibc would hand such blocks back to the system and fault them in again, frame after frame).
TEST(MessageFramingTest, ASteadyStreamOfFramesReusesItsBuffers) {
    const SessionCipher cipher(SymmetricKey(SymmetricKey::Storage{5}));
    const auto output = QuorlinMessage::terminalFrame(
        {*Uuid::parse("6F9619FF-8B86-4011-B42D-00C04FC964FF"), pattern(64 * 1024)});
    constexpr std::size_t frames = 200;
    // Writing frame i into slot i % 4 replaces the frame from four iterations earlier, so at most
    // four encoded frames are held at once, as in a write queue.
    std::array<std::shared_ptr<const Bytes>, 4> inFlight; // queued, not yet written
    Bytes received;
    // Room for four frames of up to 90 KiB each, so that appending to `received` need not grow it
    // while counting.
    received.reserve(4 * 90 * 1024);
    std::size_t decoded = 0;
    const auto oneFrame = [&](std::size_t i) {
        auto framed = framing::encodeFrame(output, &cipher);
        ASSERT_TRUE(framed.has_value());
        inFlight[i % inFlight.size()] = std::move(*framed);
        const auto& written = *inFlight[i % inFlight.size()];
        received.insert(received.end(), written.begin(), written.end());
        for (auto payload : framing::deframeInPlace(received)) {
            const auto frame = MessageCodec::decodeFrameInPlace(payload, &cipher);
            decoded += frame.message == output ? 1 : 0;
        }
    };
    // Eight warm-up frames let every buffer reach its steady size before counting starts.
    for (std::size_t i = 0; i < 8; ++i)
        oneFrame(i);
    // Only the frames inside the counted run are checked against `frames`.
    decoded = 0;
    const auto large = largeAllocationsOf([&] {
        for (std::size_t i = 0; i < frames; ++i)
            oneFrame(i);
    });
    EXPECT_EQ(decoded, frames);
    // One per frame remains: the bytes of each decoded message, which its receiver keeps.
    EXPECT_EQ(large, frames);
}

} // namespace
} // namespace quorlin
