/*
 * Converts a folder request, the listing that answers it and the listing's entries to and from
 * JSON objects keyed by their member names. FileList nests its entries as an array, and each
 * element uses FileEntry's own coding.
 */
#include "QuorlinCore/Messages/FileList.hpp"

namespace quorlin {

Json FileListRequest::toJson() const {
    return json::ObjectWriter().set("path", path).take();
}

FileListRequest FileListRequest::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::string>("path")};
}

// sizeBytes goes out as a 64-bit integer. Entries whose size the file system does not report carry
// 0 rather than leaving the member out.
Json FileEntry::toJson() const {
    return json::ObjectWriter()
        .set("name", name)
        .set("isDirectory", isDirectory)
        .set("sizeBytes", sizeBytes)
        .take();
}

FileEntry FileEntry::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::string>("name"), r.required<bool>("isDirectory"),
            r.required<std::int64_t>("sizeBytes")};
}

Json FileList::toJson() const {
    return json::ObjectWriter().set("path", path).set("entries", entries).take();
}

FileList FileList::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    // The entries come back in array order, and each element is read as a FileEntry whose three
    // members are all required.
    return {r.required<std::string>("path"), r.required<std::vector<FileEntry>>("entries")};
}

} // namespace quorlin
