/*
 * Checks how ServiceViewState folds ServiceFrames, applied in order through apply, into its html,
 * url, messages, status and error fields, and that its equality compares every field. Each case
 * starts from a default state, applies its frames and compares field by field. Frame text is
 * sometimes not valid UTF-8. Frames may also carry an address, which is replaced, kept or cleared
 * depending on the frame kind.
 */
#include "QuorlinCore/Client/ServiceViewState.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorlin {
namespace {

// Every frame made by the helpers below carries this identifier, so cases differ only in kind,
// data and address.
const Uuid sessionID = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
// 0xC3 opens a two-byte UTF-8 sequence but 0x28 is not a continuation byte, so the data fails
// UTF-8 validation after a valid "ok" prefix.
const Bytes notUtf8{'o', 'k', 0xC3, 0x28};

// Builds a frame in the order session, kind, data, address. The address defaults to absent, which
// matters because snapshot and state frames treat an absent address differently.
ServiceFrame frame(ServiceFrameKind kind, Bytes data, std::optional<std::string> url = std::nullopt) {
    return {sessionID, kind, std::move(data), std::move(url)};
}
// Text overload, converted with toBytes, so cases can mix readable text with raw byte data such as
// notUtf8.
ServiceFrame frame(ServiceFrameKind kind, std::string_view text,
                   std::optional<std::string> url = std::nullopt) {
    return frame(kind, toBytes(text), std::move(url));
}

using K = ServiceFrameKind;

TEST(ServiceViewState, FoldsFramesByKind) {
    struct Case {
        const char* name;
        std::vector<ServiceFrame> frames;
        ServiceViewState expected;
    };
    const std::string a = "http://127.0.0.1:8080/a";
    const std::string b = "http://127.0.0.1:8080/b";
    // Expected states list html, url, messages, status, error in that order. In the first case url
    // ends absent because a snapshot without an address clears the one a state frame set, whereas
    // in the second a state frame without one keeps the snapshot's.
    const Case cases[] = {
        {"snapshot without address after a state with one clears the address",
         {frame(K::state, "connected", a), frame(K::htmlSnapshot, "<p>hi</p>")},
         {"<p>hi</p>", std::nullopt, {}, "connected", std::nullopt}},
        {"state without address keeps the previous one",
         {frame(K::htmlSnapshot, "<p/>", a), frame(K::state, "retrying")},
         {"<p/>", a, {}, "retrying", std::nullopt}},
        {"state with an address replaces it",
         {frame(K::htmlSnapshot, "<p/>", a), frame(K::state, "moved", b)},
         {"<p/>", b, {}, "moved", std::nullopt}},
        {"messages keep their order; empty text is a message; bytes that are not UTF-8 are dropped",
         {frame(K::wsText, "one"), frame(K::wsText, notUtf8), frame(K::wsText, ""), frame(K::wsText, "two")},
         {std::nullopt, std::nullopt, {"one", "", "two"}, std::nullopt, std::nullopt}},
        {"a snapshot that is not UTF-8 clears the page but still sets the address",
         {frame(K::htmlSnapshot, "<p/>", a), frame(K::htmlSnapshot, notUtf8, b)},
         {std::nullopt, b, {}, std::nullopt, std::nullopt}},
        {"state and error texts that are not UTF-8 become none",
         {frame(K::state, "up"), frame(K::error, "boom"), frame(K::state, notUtf8), frame(K::error, notUtf8)},
         {std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt}},
        {"no kind clears another: the error survives a snapshot, messages survive a snapshot",
         {frame(K::wsText, "m"), frame(K::error, "Service HTTP probe failed"),
          frame(K::htmlSnapshot, "<b/>", a), frame(K::state, "connected")},
         {"<b/>", a, {"m"}, "connected", "Service HTTP probe failed"}},
        {"an error frame leaves the address alone",
         {frame(K::state, "s", a), frame(K::error, "e", b)},
         {std::nullopt, a, {}, "s", "e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per case keeps the cases independent of one another.
        ServiceViewState state;
        for (const auto& f : c.frames)
            state.apply(f);
        // Fields are compared one by one rather than with operator== so a failure shows which
        // field differs; equality itself is tested below.
        EXPECT_EQ(state.html, c.expected.html);
        EXPECT_EQ(state.url, c.expected.url);
        EXPECT_EQ(state.messages, c.expected.messages);
        EXPECT_EQ(state.status, c.expected.status);
        EXPECT_EQ(state.error, c.expected.error);
    }
}

TEST(ServiceViewState, EqualOnlyWhenEveryFieldIs) {
    const ServiceViewState base{"<p/>", "u", {"a", "b"}, "s", "e"};
    // The same values built twice compare equal, and a default-constructed state equals one with
    // every field absent or empty.
    EXPECT_EQ(base, (ServiceViewState{"<p/>", "u", {"a", "b"}, "s", "e"}));
    EXPECT_EQ(ServiceViewState(),
              (ServiceViewState{std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt}));
    // Each variant changes exactly one field of base: a missing page, another address, reordered
    // messages, a shorter message list, an empty status or an absent error. Each must therefore
    // compare unequal.
    const ServiceViewState variants[] = {
        {std::nullopt, "u", {"a", "b"}, "s", "e"}, {"<p/>", "v", {"a", "b"}, "s", "e"},
        {"<p/>", "u", {"b", "a"}, "s", "e"},       {"<p/>", "u", {"a"}, "s", "e"},
        {"<p/>", "u", {"a", "b"}, "", "e"},        {"<p/>", "u", {"a", "b"}, "s", std::nullopt},
    };
    for (const auto& v : variants)
        EXPECT_NE(base, v);
}

} // namespace
} // namespace quorlin
