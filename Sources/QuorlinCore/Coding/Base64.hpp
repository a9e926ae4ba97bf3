#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::base64 {

// Standard alphabet, padded: the form every byte buffer takes in JSON and in the QR text.
std::string encode(ByteView bytes);

// The length of the text `encode` gives for that many bytes.
constexpr std::size_t encodedSize(std::size_t byteCount) {
    return (byteCount + 2) / 3 * 4;
}

// Writes the text of `encode` to `out`, which has room for encodedSize(bytes.size()) characters.
void encodeTo(ByteView bytes, char* out);

// Strict decoding: the standard alphabet only, length a multiple of four, padding only at the
// end. Anything else (whitespace, URL-safe letters, missing padding) gives nothing.
std::optional<Bytes> decode(std::string_view text);

} // namespace quorlin::base64
