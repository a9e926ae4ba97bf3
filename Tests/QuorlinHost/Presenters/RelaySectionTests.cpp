/*
 * Checks RelaySection, which holds the relay picker's state: the chosen RelayChoice and the URL
 * and token drafts typed for a self-hosted relay. syncRelayDraftsFromConfig mirrors the setting in
 * force. choose either turns a pick into a setting to apply or only opens the fields.
 * selfHostedRelay builds a setting from the drafts, and relayStatus describes a setting. The
 * refused-change test shows the call order: choose, let the engine apply the result, then sync
 * again with whatever setting ended up in force.
 */
#include "QuorlinHost/Presenters/RelaySection.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

const auto n0 = RelayConfiguration::n0Default();
const auto directOnly = RelayConfiguration::disabled();
const auto pinned = RelayConfiguration::selfHosted("https://relay.example/", std::string("s3cret"));
const auto pinnedWithoutToken = RelayConfiguration::selfHosted("https://relay.example/");

// Field order is choice, URL draft, token draft.
RelaySection typed(RelayChoice choice, std::string url, std::string token) {
    return {choice, std::move(url), std::move(token)};
}

TEST(RelaySection, SyncShowsTheSettingInForceAndKeepsDraftsOtherwise) {
    struct Case {
        const char* name;
        RelayConfiguration current;
        RelaySection expected;
    };
    const std::vector<Case> cases{
        {"n0 keeps what was typed", n0, typed(RelayChoice::n0, "typed url", "typed token")},
        {"direct only keeps what was typed", directOnly,
         typed(RelayChoice::disabled, "typed url", "typed token")},
        {"self-hosted fills both fields", pinned,
         typed(RelayChoice::selfHosted, "https://relay.example/", "s3cret")},
        {"no token is an empty field", pinnedWithoutToken,
         typed(RelayChoice::selfHosted, "https://relay.example/", "")},
    };
    // Every case starts from a self-hosted pick with typed drafts. Only a self-hosted setting
    // overwrites them, and a missing token becomes an empty draft.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto section = typed(RelayChoice::selfHosted, "typed url", "typed token");
        section.syncRelayDraftsFromConfig(c.current);
        EXPECT_EQ(section, c.expected);
    }
}

TEST(RelaySection, PickingN0OrDirectAppliesAtOncePickingSelfHostOnlyOpensTheFields) {
    struct Case {
        const char* name;
        RelayChoice choice;
        RelayConfiguration current;
        std::optional<RelayConfiguration> applied;
        RelaySection after;
    };
    const std::vector<Case> cases{
        {"n0", RelayChoice::n0, pinned, n0, typed(RelayChoice::n0, "typed", "")},
        {"direct only", RelayChoice::disabled, n0, directOnly, typed(RelayChoice::disabled, "typed", "")},
        {"self-host while on n0 applies nothing and keeps the drafts", RelayChoice::selfHosted, n0,
         std::nullopt, typed(RelayChoice::selfHosted, "typed", "")},
        {"self-host while a relay is pinned replaces the drafts", RelayChoice::selfHosted, pinned,
         std::nullopt, typed(RelayChoice::selfHosted, "https://relay.example/", "s3cret")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts on n0 with drafts "typed" and "". Picking n0 or direct only returns
        // that setting to apply and leaves the drafts alone. Picking self-host applies nothing and
        // takes the pinned relay's URL and token if one is in force.
        auto section = typed(RelayChoice::n0, "typed", "");
        EXPECT_EQ(section.choose(c.choice, c.current), c.applied);
        EXPECT_EQ(section, c.after);
    }
}

TEST(RelaySection, AfterARefusedChangeThePickerShowsTheSettingStillInForce) {
    // The user picks "Direct only" while a relay is pinned; the engine refuses to save it.
    RelaySection section;
    section.syncRelayDraftsFromConfig(pinned);
    // choose moves the picker before the engine answers, so the re-sync below is what puts it back
    // on the pinned relay.
    ASSERT_EQ(section.choose(RelayChoice::disabled, pinned), directOnly);
    EXPECT_EQ(section.relayChoice, RelayChoice::disabled);
    section.syncRelayDraftsFromConfig(pinned);
    EXPECT_EQ(section, typed(RelayChoice::selfHosted, "https://relay.example/", "s3cret"));

    // A refused self-hosted relay leaves the fields as typed and the picker on the n0 relays.
    section.relayURLDraft = "https://other.example/";
    ASSERT_TRUE(section.selfHostedRelay());
    // Syncing with n0 touches only the choice, which is why the token s3cret from the earlier
    // pinned sync is still there.
    section.syncRelayDraftsFromConfig(n0);
    EXPECT_EQ(section, typed(RelayChoice::n0, "https://other.example/", "s3cret"));
}

TEST(RelaySection, SelfHostedRelayTrimsSpacesAndTabsOnly) {
    struct Case {
        const char* name;
        std::string url;
        std::string token;
        std::optional<RelayConfiguration> relay;
    };
    const std::vector<Case> cases{
        {"empty url", "", "tok", std::nullopt},
        {"url of blanks", " \t  ", "tok", std::nullopt},
        {"blanks around url and token", "  https://r.example/\t", "\t tok ",
         RelayConfiguration::selfHosted("https://r.example/", std::string("tok"))},
        {"token of blanks is no token", "https://r.example/", "   ",
         RelayConfiguration::selfHosted("https://r.example/")},
        {"line breaks stay", "https://r.example/\n", "",
         RelayConfiguration::selfHosted("https://r.example/\n")},
        {"a url's form is not judged", "not a url", "", RelayConfiguration::selfHosted("not a url")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto section = typed(RelayChoice::selfHosted, c.url, c.token);
        EXPECT_EQ(section.selfHostedRelay(), c.relay);
        EXPECT_EQ(section.canApplySelfHostedRelay(), c.relay.has_value());
        // The fields keep what was typed.
        EXPECT_EQ(section.relayURLDraft, c.url);
    }
}

TEST(RelaySection, StatusDescribesTheSettingInForce) {
    // The n0 text promises no public relay and points to running quorlin-relay for reach from
    // anywhere.
    EXPECT_EQ(RelaySection::relayStatus(n0), "No public relay runs for this host: devices reach this "
                                             "computer by its direct addresses only — on the "
                                             "same network, and from outside it when your router grants this "
                                             "computer a port mapping (PCP, NAT-PMP or UPnP). Otherwise, to "
                                             "reach it from anywhere, run quorlin-relay (see "
                                             "/usr/share/doc/quorlin-relay/relay.md) and choose "
                                             "Self-host.");
    EXPECT_EQ(RelaySection::relayStatus(directOnly),
              "Direct connections only — remote pairing across NATs won't work.");
    // The pinned URL appears exactly as stored, so its surrounding spaces add to the ones around
    // it in the message.
    EXPECT_EQ(RelaySection::relayStatus(RelayConfiguration::selfHosted(" https://r.example/ ")),
              "Pinned to  https://r.example/  — once a switch completes, this computer uses no other relay.");
}

} // namespace
} // namespace quorlin
