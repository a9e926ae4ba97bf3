#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <string>

namespace quorlin {

// A client's request for a file's contents; the path follows the rule of FileListRequest.
struct FileReadRequest {
    std::string path;

    Json toJson() const;
    static FileReadRequest fromJson(const Json& value);
    bool operator==(const FileReadRequest&) const = default;
};

// The host's answer with a file's contents.
struct FileFrame {
    // The absolute file path as the host resolved it.
    std::string path;
    // True when the file is longer than the host's read limit; `data` then holds its start.
    bool truncated;
    Bytes data;

    const std::string& id() const { return path; }

    Json toJson() const;
    static FileFrame fromJson(const Json& value);
    bool operator==(const FileFrame&) const = default;
};

} // namespace quorlin
