#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool isValid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed
// subpart, as decoders that "replace invalid sequences" do.
std::string repaired(std::string_view text);

// How many bytes at the end of `text` form the start of a sequence that is still incomplete
// (0 to 3): a reader of a byte stream keeps them for the next chunk instead of replacing them.
std::size_t incompleteTailLength(std::string_view text);

} // namespace quorlin::utf8
