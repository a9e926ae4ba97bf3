#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <string_view>

namespace quorlin {

// The network path a connection uses, as far as its stream reports it.
enum class SelectedTransportPath {
    direct,  // a direct IP path, hole-punched or not
    relay,   // through a relay server
    unknown, // no path selected, or not known yet
};

template <> struct RawValues<SelectedTransportPath> {
    static constexpr std::array table{
        std::pair{SelectedTransportPath::direct, std::string_view{"direct"}},
        std::pair{SelectedTransportPath::relay, std::string_view{"relay"}},
        std::pair{SelectedTransportPath::unknown, std::string_view{"unknown"}},
    };
};

// Every path, in declaration order.
inline constexpr std::array allSelectedTransportPaths{
    SelectedTransportPath::direct,
    SelectedTransportPath::relay,
    SelectedTransportPath::unknown,
};

std::string_view displayName(SelectedTransportPath path);

} // namespace quorlin
