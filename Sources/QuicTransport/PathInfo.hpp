#pragma once

#include <chrono>
#include <string>

namespace quictransport {

enum class PathKind { direct, relay };

inline const char* toString(PathKind kind) noexcept {
    return kind == PathKind::direct ? "direct" : "relay";
}

// One network path of a connection, as last seen by the endpoint's I/O thread.
struct PathInfo {
    bool selected = false;
    PathKind kind = PathKind::direct;
    std::string localAddress;
    std::string remoteAddress;
    std::chrono::microseconds roundTripTime{0}; // smoothed; whole milliseconds by duration_cast

    friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

} // namespace quictransport
