/*
 * Converts a file read request, and the file frame that answers it, to and from JSON objects keyed
 * by their member names.
 */
#include "QuorlinCore/Messages/FileFrame.hpp"

namespace quorlin {

Json FileReadRequest::toJson() const {
    return json::ObjectWriter().set("path", path).take();
}

FileReadRequest FileReadRequest::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::string>("path")};
}

// The contents go out through the JSON coding of Bytes, next to the resolved path.
Json FileFrame::toJson() const {
    return json::ObjectWriter().set("path", path).set("truncated", truncated).set("data", data).take();
}

FileFrame FileFrame::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // All three members are required, and truncated has no default.
    return {r.required<std::string>("path"), r.required<bool>("truncated"), r.required<Bytes>("data")};
}

} // namespace quorlin
