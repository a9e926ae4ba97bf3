#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <string_view>

namespace quorlin {

// Which transport a session runs over; there is one.
enum class TransportKind {
    iroh,
};

template <> struct RawValues<TransportKind> {
    static constexpr std::array table{std::pair{TransportKind::iroh, std::string_view{"iroh"}}};
};

} // namespace quorlin
