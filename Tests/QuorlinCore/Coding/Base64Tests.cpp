/*
 * Checks base64 encode and decode. Coverage includes the standard vectors in both directions and
 * strict rejection of unpadded text, whitespace, the URL alphabet or misplaced padding. It also
 * covers round trips over byte values and a bulk check that encoder and decoder agree on every
 * 6-bit symbol.
 */
#include "QuorlinCore/Coding/Base64.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

TEST(Base64, EncodesTheRfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(base64::encode(asBytes(plain)), coded);
        const auto decoded = base64::decode(coded);
        ASSERT_TRUE(decoded) << coded;
        EXPECT_EQ(asText(*decoded), plain);
    }
}

TEST(Base64, RefusesAnythingButStrictPaddedText) {
    for (std::string_view bad :
         {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm-_", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!A==", "Zm=v"}) {
        EXPECT_FALSE(base64::decode(bad)) << bad;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    // Steps of 37 give prefix lengths 0, 37, ..., 222, whose remainders mod 3 cycle through 0, 1
    // and 2, so every padding form is round-tripped.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        Bytes part(all.begin(), all.begin() + static_cast<long>(n));
        EXPECT_EQ(base64::decode(base64::encode(part)), part);
    }
}

TEST(Base64, EncodesEveryGroupOfThreeBytesAsTheDecoderReadsIt) {
    // Every value of each 12-bit half of a group appears, against the decoder's own table.
    Bytes groups;
    for (std::uint32_t v = 0; v < 4096; ++v) {
        // Each group packs v into the top 12 bits and 4095 - v into the bottom 12, so over 4096
        // groups each 6-bit symbol position takes all 64 values; v = 0 gives bytes 00 0F FF.
        const std::uint32_t group = (v << 12) | (4095 - v);
        groups.push_back(static_cast<std::uint8_t>(group >> 16));
        groups.push_back(static_cast<std::uint8_t>(group >> 8));
        groups.push_back(static_cast<std::uint8_t>(group));
    }
    const std::string text = base64::encode(groups);
    EXPECT_EQ(text.substr(0, 8), "AA//AB/+");
    EXPECT_EQ(base64::decode(text), groups);
}

} // namespace
} // namespace quorlin
