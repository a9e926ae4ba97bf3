/*
 * Converts the git status request, and the status that answers it with its changed entries and
 * recent commits, to and from JSON objects under their member names. Every member is read as
 * required. A status with no upstream counts must still carry ahead and behind, as 0, and empty
 * change or commit lists must still be present as empty arrays.
 */
#include "QuorlinCore/Messages/GitStatus.hpp"

namespace quorlin {

Json GitStatusRequest::toJson() const {
    return json::ObjectWriter().set("path", path).take();
}

GitStatusRequest GitStatusRequest::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::string>("path")};
}

// The two-character code goes out unchanged, leading space included, so the id built from it still
// keeps staged and unstaged changes of one path apart after a round trip.
Json GitStatusEntry::toJson() const {
    return json::ObjectWriter().set("code", code).set("path", path).take();
}

GitStatusEntry GitStatusEntry::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::string>("code"), r.required<std::string>("path")};
}

// relativeDate travels as git's own wording rather than as a timestamp.
Json GitCommit::toJson() const {
    return json::ObjectWriter()
        .set("hash", hash)
        .set("subject", subject)
        .set("author", author)
        .set("relativeDate", relativeDate)
        .take();
}

GitCommit GitCommit::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::string>("hash"), r.required<std::string>("subject"),
            r.required<std::string>("author"), r.required<std::string>("relativeDate")};
}

Json GitStatus::toJson() const {
    return json::ObjectWriter()
        .set("path", path)
        .set("branch", branch)
        .set("ahead", ahead)
        .set("behind", behind)
        .set("changes", changes)
        .set("recentCommits", recentCommits)
        .take();
}

// Members are read in declaration order. changes and recentCommits keep the order of their JSON
// arrays, so the newest commit stays first.
GitStatus GitStatus::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    return {r.required<std::string>("path"),
            r.required<std::string>("branch"),
            r.required<std::int64_t>("ahead"),
            r.required<std::int64_t>("behind"),
            r.required<std::vector<GitStatusEntry>>("changes"),
            r.required<std::vector<GitCommit>>("recentCommits")};
}

} // namespace quorlin
