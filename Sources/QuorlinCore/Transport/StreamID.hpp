#pragma once

#include <cstdint>
#include <functional>

namespace quorlin {

// The number a session gives a stream when it registers it: 1, 2, ... in registration order,
// never reused within that session.
struct StreamID {
    std::uint64_t rawValue = 0;

    bool operator==(const StreamID&) const = default;
};

} // namespace quorlin

template <> struct std::hash<quorlin::StreamID> {
    std::size_t operator()(const quorlin::StreamID& id) const noexcept {
        return std::hash<std::uint64_t>{}(id.rawValue);
    }
};
