/*
 * Checks which of two things PairingSection::of shows: a drawable QR text, or a message saying why
 * there is none. Without a payload, the message depends on the network, the keyring and the relay
 * setting, and waiting on the keyring takes precedence over a missing network. A payload is shown
 * whenever its QR text fits within maxQRTextBytes. When it does not fit, it is refused with the
 * render failure message.
 */
#include "QuorlinHost/Presenters/PairingSection.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// The default setting uses no relay here, so nothing may blame one.
constexpr auto stillPreparingN0 =
    "Still preparing the pairing code. No public relay is used, so this computer "
    "needs a direct route to your device — check you're on the same network.";
// Expected when relays are disabled.
constexpr auto stillPreparingDirect =
    "Still preparing the pairing code. Relays are off, so this computer needs "
    "a direct route to your device — check you're on the same network.";
// Shared by an oversized payload and a failed drawing alike.
constexpr auto renderFailed =
    "Couldn't render the pairing code. Try again, or reset pairing to get a fresh identity.";

// Only the relay token varies, so its length sets the size of the QR text while every other field
// stays fixed.
PairingPayload payload(std::string relayToken) {
    return PairingPayload(
        Uuid::random(), "Studio", Bytes(32, 7),
        IrohNodeAddress{std::string(64, 'a'), std::string("https://r.example/"), {"10.0.0.2:61000"}},
        std::move(relayToken), ConfiguredRelayPosture::pinnedSelfHosted, "token");
}

// The payload whose QR text is the longest that still fits (`fits`) or the shortest that does not.
PairingPayload payloadAtCapacity(bool fits) {
    std::optional<PairingPayload> last;
    // Grows the token one character at a time, keeping the previous candidate, until the QR text
    // first exceeds the limit.
    for (std::size_t length = 1;; ++length) {
        auto candidate = payload(std::string(length, 'x'));
        const auto size = candidate.qrString().size();
        if (size > PairingSection::maxQRTextBytes)
            return fits ? *last : candidate;
        last = std::move(candidate);
    }
}

TEST(PairingSection, WithoutPayloadSaysWhatTheEndpointWaitsOnUnderEachRelaySetting) {
    const std::vector<std::pair<RelayConfiguration, std::string>> cases{
        {RelayConfiguration::n0Default(), stillPreparingN0},
        {RelayConfiguration::disabled(), stillPreparingDirect},
        // The URL exactly as stored, spaces included, with nothing added around it.
        {RelayConfiguration::selfHosted("https://r.example/ ", std::string("tok")),
         "Still preparing the pairing code. This computer is waiting on your relay at https://r.example/  — "
         "check "
         "it's "
         "reachable from here."},
    };
    // In the self-hosted case, the stored trailing space and the message's own space together give
    // two spaces before the dash.
    for (const auto& [relay, message] : cases) {
        // The network and keyring flags are left at their defaults here.
        const auto section = PairingSection::of(std::nullopt, relay);
        EXPECT_FALSE(section.showsCode());
        EXPECT_EQ(section.unavailableMessage, message);
    }
}

TEST(PairingSection, WithoutNetworkSaysSoWhateverTheRelay) {
    const std::string noNetwork = "This computer has no network connection, so no device could reach it. The "
                                  "pairing code appears here as soon as it joins a network.";
    for (const auto& relay : {RelayConfiguration::n0Default(), RelayConfiguration::disabled(),
                              RelayConfiguration::selfHosted("https://r.example/", std::nullopt)}) {
        // The third argument marks the computer as offline, and the resulting message ignores the
        // relay setting.
        const auto section = PairingSection::of(std::nullopt, relay, true);
        EXPECT_FALSE(section.showsCode());
        EXPECT_EQ(section.unavailableMessage, noNetwork);
    }
}

TEST(PairingSection, WhileTheKeyringIsAskedSaysToAnswerItsPromptUntilACodeExists) {
    const std::string waiting =
        "Still preparing the pairing code. This computer is waiting on your keyring — "
        "answer its prompt to create or unlock it, and the code appears here.";
    for (const auto& relay : {RelayConfiguration::n0Default(), RelayConfiguration::disabled(),
                              RelayConfiguration::selfHosted("https://r.example/", std::nullopt)}) {
        // Without a network too: no endpoint binds before its key is out of the keyring.
        for (const bool noNetwork : {false, true}) {
            // The fourth argument marks the keyring as being asked, and it wins over the missing
            // network.
            const auto section = PairingSection::of(std::nullopt, relay, noNetwork, true);
            EXPECT_FALSE(section.showsCode());
            EXPECT_EQ(section.unavailableMessage, waiting);
        }
        // A code, once there, stays while the keyring is asked again.
        const auto shown = PairingSection::of(payload(""), relay, false, true);
        EXPECT_TRUE(shown.showsCode());
    }
}

TEST(PairingSection, APayloadTooLargeToDrawIsARenderFailureWhateverTheRelay) {
    // The payload right at the limit and the first one past it differ by a single token character,
    // so the cut-off is tested exactly.
    const auto fits = payloadAtCapacity(true);
    const auto tooLarge = payloadAtCapacity(false);
    ASSERT_LE(fits.qrString().size(), PairingSection::maxQRTextBytes);
    for (const auto& relay : {RelayConfiguration::n0Default(), RelayConfiguration::disabled(),
                              RelayConfiguration::selfHosted("https://r.example/")}) {
        const auto drawable = PairingSection::of(fits, relay);
        ASSERT_TRUE(drawable.showsCode());
        EXPECT_EQ(*drawable.qrText, fits.qrString());
        // A shown code carries an empty message.
        EXPECT_EQ(drawable.unavailableMessage, "");

        const auto refused = PairingSection::of(tooLarge, relay);
        EXPECT_FALSE(refused.showsCode());
        EXPECT_EQ(refused.unavailableMessage, renderFailed);
    }
}

TEST(PairingSection, ADrawablePayloadGivesItsQRText) {
    const auto small = payload("tok");
    const auto section = PairingSection::of(small, RelayConfiguration::n0Default());
    ASSERT_TRUE(section.showsCode());
    // The QR text decodes back to an equal payload, so nothing is lost on the way.
    EXPECT_EQ(PairingPayload::fromQRString(*section.qrText), small);
    // When the drawer still fails, the message is the render failure.
    EXPECT_EQ(PairingSection::renderFailed().unavailableMessage, renderFailed);
    // With the first flag true, the message is the render failure even when relays are disabled.
    EXPECT_EQ(PairingSection::pairingUnavailableMessage(true, RelayConfiguration::disabled()), renderFailed);
}

} // namespace
} // namespace quorlin
