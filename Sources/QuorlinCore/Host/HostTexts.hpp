#pragma once

#include <string_view>

// The user-facing texts of the host engine's request answers, sent unchanged.
namespace quorlin::hostTexts {

// A folder listing failed; never says why.
inline constexpr std::string_view folderUnreadable =
    "Couldn't read that folder on your Mac. It may have been moved, or it's outside your home folder "
    "\u2014 Quorlane never browses outside it.";

// A file read failed; never says why.
inline constexpr std::string_view fileUnreadable =
    "Couldn't open that file on your Mac. It may have been moved or deleted.";

} // namespace quorlin::hostTexts
