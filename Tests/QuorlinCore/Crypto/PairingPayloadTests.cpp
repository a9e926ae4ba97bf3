#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Crypto/PairingGate.hpp"
#include "QuorlinCore/Crypto/PairingIdentity.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

namespace quorlin {
namespace {

// A fixed host ID, so the JSON text of hostID can be checked exactly.
const Uuid hostID = *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");

// A key whose Base64 text holds "+", "/" and "=" so that every tolerance of the reader is used.
Bytes sampleKey() {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xFB - i * 7);
    return key;
}

// The node address holds a fixed node id, the given relay URL and two loopback direct addresses,
// one IPv4 and one IPv6. The final string is the session token.
PairingPayload samplePayload(std::optional<std::string> relayURL = "https://relay.example.net",
                             std::optional<std::string> token = std::nullopt,
                             ConfiguredRelayPosture posture = ConfiguredRelayPosture::n0Default) {
    return {hostID,
            "Ana's Studio",
            sampleKey(),
            {"5c1d8e0a4b3f2e1d0c9b8a7f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3",
             std::move(relayURL),
             {"127.0.0.1:49152", "[::1]:49152"}},
            std::move(token),
            posture,
            "B1946AC9-2E4D-4B6A-8F3A-0D6C1E7F5A22"};
}

std::string qrBody(const PairingPayload& payload) {
    // Strips the fixed prefix, leaving only the Base64 body.
    return payload.qrString().substr(PairingPayload::qrPrefix.size());
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Advancing by to.size() skips the text just inserted, so a replacement that contains from is
    // not matched again.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Returns the PairingError case from reading text and records a failure if no PairingError is
// thrown.
PairingError::Case qrFailure(std::string_view text) {
    try {
        PairingPayload::fromQRString(text);
    } catch (const PairingError& e) {
        return e.which();
    }
    ADD_FAILURE() << "no PairingError for: " << text;
    return PairingError::Case::tampered;
}

TEST(PairingPayload, QRTextRoundTripsForEveryPostureWithAndWithoutToken) {
    // Every posture is tried with no token, a token and an empty token, and each must round-trip
    // unchanged.
    for (const auto posture : allConfiguredRelayPostures) {
        for (const auto& token : {std::optional<std::string>{}, std::optional<std::string>{"relay-secret"},
                                  std::optional<std::string>{""}}) {
            const auto payload = samplePayload("https://relay.example.net", token, posture);
            const auto text = payload.qrString();
            ASSERT_TRUE(text.starts_with("quorlin://pair?"));
            // The body uses only the standard Base64 alphabet, with + and / rather than URL-safe
            // characters.
            EXPECT_EQ(qrBody(payload).find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                      std::string::npos)
                << text;
            EXPECT_EQ(PairingPayload::fromQRString(text), payload);
        }
    }
}

// An absent token is left out of the JSON rather than written as null. The posture is written by
// its case name and the key as standard Base64, giving six members when there is no token.
TEST(PairingPayload, JsonLeavesOutAbsentTokenAndAlwaysWritesPosture) {
    const auto written =
        samplePayload("https://r", std::nullopt, ConfiguredRelayPosture::directOnly).toJson();
    EXPECT_FALSE(written.contains("relayAuthToken"));
    EXPECT_EQ(written.at("configuredRelayPosture"), "directOnly");
    EXPECT_EQ(written.at("hostID"), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(written.at("publicKey").get<std::string>(), base64::encode(sampleKey()));
    EXPECT_EQ(written.size(), 6u);
    EXPECT_EQ(samplePayload("https://r", "t").toJson().at("relayAuthToken"), "t");
}

TEST(PairingPayload, ReaderToleratesWhatScannersAndUrlsDoToBase64) {
    // Names of these bytes give the Base64 text its "+" and "/" whatever their alignment.
    auto payload = samplePayload(std::nullopt, "tok", ConfiguredRelayPosture::pinnedSelfHosted);
    payload.hostName = "Studio ~~~~~~???????";
    // Adding one space at a time changes the JSON length modulo 3 until the Base64 ends in
    // padding.
    while (qrBody(payload).find('=') == std::string::npos)
        payload.hostName += ' ';
    const auto body = qrBody(payload);
    ASSERT_NE(body.find('+'), std::string::npos);
    ASSERT_NE(body.find('/'), std::string::npos);
    ASSERT_NE(body.find('='), std::string::npos);

    std::string unpadded = body;
    while (unpadded.ends_with('='))
        unpadded.pop_back();
    const std::string urlSafe = replaced(replaced(body, "+", "-"), "/", "_");
    std::string urlSafeUnpadded = replaced(replaced(unpadded, "+", "-"), "/", "_");

    // Each variant must read as the same payload. The variants cover whitespace around the body
    // (including non-ASCII spaces), percent escapes in either case, + turned into a space or %20,
    // the URL-safe alphabet, and missing padding.
    const std::string variants[] = {
        body + "\n",
        body + " \t\r\n",
        body + "\u00A0\u2028",
        "\u3000" + body,
        replaced(replaced(replaced(body, "+", "%2B"), "/", "%2F"), "=", "%3D"),
        replaced(replaced(replaced(body, "+", "%2b"), "/", "%2f"), "=", "%3d"),
        replaced(body, "+", " "),
        replaced(body, "+", "%20"),
        urlSafe,
        urlSafeUnpadded,
        unpadded,
    };
    for (const auto& variant : variants) {
        EXPECT_EQ(PairingPayload::fromQRString(std::string(PairingPayload::qrPrefix) + variant), payload)
            << variant;
    }
}

TEST(PairingPayload, MalformedQRTextsAreInvalidQR) {
    const auto body = qrBody(samplePayload());
    // The prefix must match exactly, in case, with nothing before it. Characters outside Base64
    // inside the body, a newline inside it, a bad percent escape and a one-character body are all
    // invalidQR.
    const std::string texts[] = {
        "QUORLIN://pair?" + body,
        "Quorlin://pair?" + body,
        " quorlin://pair?" + body,
        "\nquorlin://pair?" + body,
        "quorlin://pair" + body,
        "quorlin:/pair?" + body,
        "https://quorlin.app/pair?" + body,
        body,
        "",
        "quorlin://pair?!!!!",
        "quorlin://pair?" + body.substr(0, 8) + "." + body.substr(8),
        "quorlin://pair?" + body.substr(0, 10) + "\n" + body.substr(10),
        "quorlin://pair?" + body + "%zz",
        "quorlin://pair?A",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(qrFailure(text), PairingError::Case::invalidQR) << text;
    }
}

// Once the Base64 decodes, JSON problems give DecodingError rather than PairingError. This covers
// a missing sessionToken, text that is not JSON, a posture in the wrong case, and an empty body.
TEST(PairingPayload, QRTextWithBadPayloadJsonThrowsTheReadersError) {
    auto json = samplePayload().toJson();
    json.erase("sessionToken");
    const auto missingToken =
        std::string(PairingPayload::qrPrefix) + base64::encode(asBytes(json::dump(json)));
    const auto notJson = std::string(PairingPayload::qrPrefix) + base64::encode(asBytes("hello"));
    auto badPosture = samplePayload().toJson();
    badPosture["configuredRelayPosture"] = "DirectOnly";
    const auto wrongPosture =
        std::string(PairingPayload::qrPrefix) + base64::encode(asBytes(json::dump(badPosture)));
    // An empty body is valid (empty) Base64, so it fails as JSON.
    const std::string empty(PairingPayload::qrPrefix);
    for (const auto& text : {missingToken, notJson, wrongPosture, empty}) {
        EXPECT_THROW(PairingPayload::fromQRString(text), DecodingError) << text;
    }
}

TEST(PairingPayload, MissingPostureIsDerivedFromTheRelayURL) {
    // When the posture is missing, null in JSON, or passed as nullopt, it follows the relay URL.
    // No URL gives directOnly, while any URL text, even empty, gives n0Default.
    const std::pair<std::optional<std::string>, ConfiguredRelayPosture> cases[] = {
        {std::nullopt, ConfiguredRelayPosture::directOnly},
        {"https://relay.example.net", ConfiguredRelayPosture::n0Default},
        {"", ConfiguredRelayPosture::n0Default},
    };
    for (const auto& [url, posture] : cases) {
        // Writing pinnedSelfHosted first shows that the read derives the posture rather than
        // keeping a value.
        auto json = samplePayload(url, std::nullopt, ConfiguredRelayPosture::pinnedSelfHosted).toJson();
        json.erase("configuredRelayPosture");
        EXPECT_EQ(json::read<PairingPayload>(json).configuredRelayPosture, posture) << url.value_or("absent");
        json["configuredRelayPosture"] = nullptr;
        EXPECT_EQ(json::read<PairingPayload>(json).configuredRelayPosture, posture) << url.value_or("absent");

        const auto made =
            PairingPayload::make(hostID, "h", sampleKey(), {"e", url, {}}, std::nullopt, std::nullopt, "t");
        EXPECT_EQ(made.configuredRelayPosture, posture);
        const PairingPayload braced{hostID,       "h",          sampleKey(), {"e", url, {}},
                                    std::nullopt, std::nullopt, "t"};
        EXPECT_EQ(braced.configuredRelayPosture, posture);
    }
    // Leaving the posture (or anything after the address) out used to give n0Default whatever
    // the address said.
    static_assert(!std::is_default_constructible_v<PairingPayload>);
    static_assert(!std::is_constructible_v<PairingPayload, Uuid, std::string, Bytes, IrohNodeAddress>);
    static_assert(!std::is_constructible_v<PairingPayload, Uuid, std::string, Bytes, IrohNodeAddress,
                                           std::optional<std::string>>);
    // An explicit posture is kept even where derivation would give another one: with no relay URL
    // it would be directOnly.
    const auto explicitPosture = PairingPayload::make(hostID, "h", sampleKey(), {"e", std::nullopt, {}},
                                                      "tok", ConfiguredRelayPosture::pinnedSelfHosted, "t");
    EXPECT_EQ(explicitPosture.configuredRelayPosture, ConfiguredRelayPosture::pinnedSelfHosted);
    EXPECT_EQ(explicitPosture.relayAuthToken, "tok");
}

TEST(PairingPayload, RequiredMembersFailTheRead) {
    // These five members are required; removing any one makes the read throw DecodingError.
    for (const auto* member : {"hostID", "hostName", "publicKey", "nodeAddress", "sessionToken"}) {
        auto json = samplePayload().toJson();
        json.erase(member);
        EXPECT_THROW(json::read<PairingPayload>(json), DecodingError) << member;
    }
}

TEST(PairingPayload, EncodedBytesDecodeBack) {
    const auto payload = samplePayload(std::nullopt, "tok", ConfiguredRelayPosture::directOnly);
    // encoded gives the bytes that decode reads; an unfinished JSON object throws DecodingError.
    EXPECT_EQ(PairingPayload::decode(payload.encoded()), payload);
    EXPECT_THROW(PairingPayload::decode(asBytes("{")), DecodingError);
}

TEST(PairingPayload, HostNameThatIsNotUtf8StillMakesAQRText) {
    auto payload = samplePayload();
    // Invalid UTF-8 in the name still yields a QR text; the stray byte reads back as U+FFFD, the
    // replacement character.
    payload.hostName = "Studio\xC0";
    const auto back = PairingPayload::fromQRString(payload.qrString());
    EXPECT_EQ(back.hostName, "Studio\xEF\xBF\xBD");
}

// identifiesSamePairing compares only hostID, publicKey and sessionToken. Changing the name,
// address, relay token and posture keeps the same pairing even though the payloads differ.
TEST(PairingPayload, SamePairingComparesHostKeyAndSessionOnly) {
    const auto base = samplePayload();
    auto movedHost = base;
    movedHost.hostName = "Renamed";
    movedHost.nodeAddress = {"other", std::nullopt, {}};
    movedHost.relayAuthToken = "new";
    movedHost.configuredRelayPosture = ConfiguredRelayPosture::directOnly;
    EXPECT_TRUE(base.identifiesSamePairing(movedHost));
    EXPECT_NE(base, movedHost);

    auto otherToken = base;
    otherToken.sessionToken = "reset";
    auto otherKey = base;
    // Flipping the lowest bit of the last key byte is enough to make the key differ.
    otherKey.publicKey.back() ^= 1;
    auto otherHost = base;
    otherHost.hostID = Uuid::random();
    for (const auto& other : {otherToken, otherKey, otherHost}) {
        EXPECT_FALSE(base.identifiesSamePairing(other));
    }
}

TEST(PairingGate, OnlyAPresentDifferentTokenIsStale) {
    // Only a present token that differs in any byte is stale, including empty, trailing-space and
    // other-case tokens; an absent token never is.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"current", false}, {"old", true}, {"", true},
        {"current ", true},    {"CURRENT", true},
    };
    for (const auto& [token, stale] : cases) {
        EXPECT_EQ(PairingGate::isStale(token, "current"), stale) << token.value_or("absent");
    }
    // Two empty tokens match, so the token is not stale.
    EXPECT_FALSE(PairingGate::isStale(std::string(), ""));
}

TEST(PairingIdentity, MakesAFreshKeyPairUnlessGivenOne) {
    // Identities built from the same ID and name get different fresh 32-byte keys and compare
    // unequal.
    const PairingIdentity a(hostID, "Studio");
    const PairingIdentity b(hostID, "Studio");
    EXPECT_EQ(a.publicKeyData().size(), 32u);
    EXPECT_NE(a.publicKeyData(), b.publicKeyData());
    EXPECT_NE(a, b);

    // Passing a's private key gives an identity equal to a, and its raw public key bytes
    // round-trip through X25519PublicKey.
    const PairingIdentity kept(hostID, "Studio", a.privateKey());
    EXPECT_EQ(kept.publicKeyData(), a.publicKeyData());
    EXPECT_EQ(kept, a);
    EXPECT_EQ(kept.publicKey(), a.privateKey().publicKey());
    EXPECT_EQ(kept.publicKeyData(), X25519PublicKey::fromRaw(kept.publicKeyData()).rawBytes());
}

TEST(PairingError, CasesCompareAndDescribeThemselves) {
    // Errors compare equal by case, and invalidQR has a non-empty description.
    EXPECT_EQ(PairingError(PairingError::Case::tampered), PairingError(PairingError::Case::tampered));
    EXPECT_FALSE(PairingError(PairingError::Case::tampered) == PairingError(PairingError::Case::openFailed));
    EXPECT_STRNE(PairingError(PairingError::Case::invalidQR).what(), "");
}

} // namespace
} // namespace quorlin
