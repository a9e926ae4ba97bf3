/*
 * Tests how RelayConfiguration is written to and read from JSON, and the values it derives. Each
 * configuration is written as an object with one member that names its case, and that member's
 * value holds the case's fields. Reading rejects an envelope that lacks exactly one known member,
 * skips unknown members, treats a null authToken as absent, and throws DecodingError on wrong
 * types. An absent token and an empty token are kept as distinct values throughout.
 */
#include "QuorlinCore/Models/RelayConfiguration.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// Returns the DecodingError message so a test can compare it with invalidNumberOfKeysText; a read
// that succeeds returns a text that never matches it.
std::string readFailure(std::string_view text) {
    try {
        json::read<RelayConfiguration>(json::parse(text));
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "read without error";
}

TEST(RelayConfiguration, EveryCaseRoundTripsInItsEnvelope) {
    struct Case {
        RelayConfiguration relay;
        std::string_view json;
    };
    const Case cases[] = {
        {RelayConfiguration::n0Default(), R"({"n0Default":{}})"},
        {RelayConfiguration::disabled(), R"({"disabled":{}})"},
        {RelayConfiguration::selfHosted("https://relay.example.com"),
         R"({"selfHosted":{"url":"https://relay.example.com"}})"},
        {RelayConfiguration::selfHosted("https://r", "tok"),
         R"({"selfHosted":{"url":"https://r","authToken":"tok"}})"},
        {RelayConfiguration::selfHosted("https://r", ""),
         R"({"selfHosted":{"url":"https://r","authToken":""}})"},
        {RelayConfiguration::selfHosted(""), R"({"selfHosted":{"url":""}})"},
    };
    // Each case is checked twice: the written JSON must equal the expected envelope, and dumping
    // then reading it must give an equal value, so empty url and empty token strings survive as
    // written.
    for (const auto& c : cases) {
        EXPECT_EQ(c.relay.toJson(), json::parse(c.json)) << c.json;
        EXPECT_EQ(json::read<RelayConfiguration>(json::parse(json::dump(c.relay.toJson()))), c.relay)
            << c.json;
    }
}

TEST(RelayConfiguration, DefaultIsN0Default) {
    EXPECT_EQ(RelayConfiguration::defaultValue(), RelayConfiguration::n0Default());
    EXPECT_EQ(RelayConfiguration{}, RelayConfiguration::n0Default());
}

TEST(RelayConfiguration, EnvelopeNeedsExactlyOneKnownMember) {
    // No member, only an unknown member, and two known members all fail the same way; a second
    // case member is not skipped, even though unknown members beside a case are.
    for (const auto* text : {R"({})", R"({"other":{}})", R"({"n0Default":{},"disabled":{}})",
                             R"({"selfHosted":{"url":"u"},"n0Default":{}})"}) {
        EXPECT_EQ(readFailure(text), invalidNumberOfKeysText) << text;
    }
}

TEST(RelayConfiguration, ReadingIgnoresUnknownMembersAndNullTokens) {
    const std::pair<std::string_view, RelayConfiguration> cases[] = {
        {R"({"disabled":{},"mode":"x"})", RelayConfiguration::disabled()},
        {R"({"n0Default":{"ignored":1}})", RelayConfiguration::n0Default()},
        {R"({"selfHosted":{"url":"u","authToken":null}})", RelayConfiguration::selfHosted("u")},
        {R"({"selfHosted":{"url":"u","port":3}})", RelayConfiguration::selfHosted("u")},
    };
    for (const auto& [text, relay] : cases) {
        EXPECT_EQ(json::read<RelayConfiguration>(json::parse(text)), relay) << text;
    }
}

TEST(RelayConfiguration, MalformedPayloadsFail) {
    // A missing, null or non-string url, a numeric token, a payload that is not an object, and a
    // bare string in place of an envelope all throw.
    for (const auto* text : {R"({"selfHosted":{}})", R"({"selfHosted":{"url":null}})",
                             R"({"selfHosted":{"url":1}})", R"({"selfHosted":{"url":"u","authToken":5}})",
                             R"({"disabled":true})", R"({"n0Default":null})", R"("n0Default")"}) {
        EXPECT_THROW(json::read<RelayConfiguration>(json::parse(text)), DecodingError) << text;
    }
}

TEST(RelayConfiguration, AbsentAndEmptyTokensDiffer) {
    EXPECT_NE(RelayConfiguration::selfHosted("u"), RelayConfiguration::selfHosted("u", ""));
    EXPECT_NE(RelayConfiguration::selfHosted("u", "a"), RelayConfiguration::selfHosted("u", "b"));
    EXPECT_NE(RelayConfiguration::selfHosted("u"), RelayConfiguration::selfHosted("v"));
    EXPECT_NE(RelayConfiguration::n0Default(), RelayConfiguration::disabled());
}

TEST(RelayConfiguration, DerivedValues) {
    struct Case {
        RelayConfiguration relay;
        std::string_view display;
        std::optional<std::string> token;
        ConfiguredRelayPosture posture;
    };
    const Case cases[] = {
        {RelayConfiguration::n0Default(), "n0 relays", std::nullopt, ConfiguredRelayPosture::n0Default},
        {RelayConfiguration::disabled(), "Direct only", std::nullopt, ConfiguredRelayPosture::directOnly},
        {RelayConfiguration::selfHosted("u"), "Self-hosted", std::nullopt,
         ConfiguredRelayPosture::pinnedSelfHosted},
        {RelayConfiguration::selfHosted("u", ""), "Self-hosted", "",
         ConfiguredRelayPosture::pinnedSelfHosted},
        {RelayConfiguration::selfHosted("u", "s3cret"), "Self-hosted", "s3cret",
         ConfiguredRelayPosture::pinnedSelfHosted},
    };
    // An empty token is still advertised as an empty string, while an absent one gives nullopt;
    // the display name and the posture depend only on the case.
    for (const auto& c : cases) {
        EXPECT_EQ(c.relay.displayName(), c.display);
        EXPECT_EQ(c.relay.advertisedAuthToken(), c.token);
        EXPECT_EQ(c.relay.diagnosticPosture(), c.posture);
    }
}

} // namespace
} // namespace quorlin
