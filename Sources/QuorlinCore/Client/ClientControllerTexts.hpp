#pragma once

#include <string_view>

// Every user-facing text of the client controller, verbatim and in one place.
namespace quorlin::clientTexts {

// The detail shown when a pairing cannot be used at all.
inline constexpr std::string_view invalidConfiguration =
    "The saved pairing or connection configuration is invalid.";
// The detail and failed state after the host refused this device or reset its pairing.
inline constexpr std::string_view hostDeclined =
    "Your computer declined this device or reset pairing. Re-scan its pairing QR.";

// Titles of sessions the host announces with a create.
inline constexpr std::string_view terminalTitle = "Terminal";
inline constexpr std::string_view agentTitle = "Agent";
inline constexpr std::string_view serviceTitle = "Service";

} // namespace quorlin::clientTexts
