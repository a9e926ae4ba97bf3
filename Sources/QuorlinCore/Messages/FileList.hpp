#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin {

// A client's request to list a folder: empty or "~" names the home folder, a path starting
// with "/" is absolute, anything else lies inside the home folder.
struct FileListRequest {
    std::string path;

    Json toJson() const;
    static FileListRequest fromJson(const Json& value);
    bool operator==(const FileListRequest&) const = default;
};

// One entry of a folder listing.
struct FileEntry {
    // The name within its folder, without any folder part.
    std::string name;
    bool isDirectory;
    // As the file system reports it; 0 when it reports none.
    std::int64_t sizeBytes;

    // Lists tell entries apart by name alone.
    const std::string& id() const { return name; }

    Json toJson() const;
    static FileEntry fromJson(const Json& value);
    bool operator==(const FileEntry&) const = default;
};

// The host's listing of a folder.
struct FileList {
    // The absolute folder path as the host resolved it.
    std::string path;
    std::vector<FileEntry> entries;

    Json toJson() const;
    static FileList fromJson(const Json& value);
    bool operator==(const FileList&) const = default;
};

} // namespace quorlin
