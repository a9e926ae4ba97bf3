#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// Path helpers that the file service's resolution and its opening beneath the home folder share.
namespace quorlin::FileService::detail {

// The kernel's own limit on symbolic links followed in one path walk.
inline constexpr int maxFollowedLinks = 40;

// The non-empty components of `path` between slashes, "." and ".." included.
inline std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace quorlin::FileService::detail
