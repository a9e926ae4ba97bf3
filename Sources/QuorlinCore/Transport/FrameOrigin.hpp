#pragma once

#include "QuorlinCore/Transport/StreamID.hpp"

#include <cstdint>
#include <functional>

namespace quorlin {

// Where a message came from: its stream, and the session's approval generation read together
// with the cipher that opened it. A receiver compares the generation with the current one to
// tell whether the message arrived under the approval still in force.
struct FrameOrigin {
    StreamID stream;
    std::int64_t approvalGeneration = 0;

    bool operator==(const FrameOrigin&) const = default;
};

} // namespace quorlin

template <> struct std::hash<quorlin::FrameOrigin> {
    std::size_t operator()(const quorlin::FrameOrigin& origin) const noexcept {
        const auto a = std::hash<quorlin::StreamID>{}(origin.stream);
        const auto b = std::hash<std::int64_t>{}(origin.approvalGeneration);
        return a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
    }
};
