/*
 * Checks the transport diagnostics types without any session. One test covers each enum's fixed
 * display name, raw value and order. Others cover how path candidates project to a selected path,
 * what an initial snapshot and an address's capabilities hold, and how snapshots round-trip
 * through JSON. The remaining tests cover how the failure mapper classifies errors by stage, relay
 * posture and error wording, and which failures count as endpoint key failures. The last test
 * gives the retry policy's waits.
 */
#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"
#include "QuorlinCore/Transport/TransportPathSelection.hpp"
#include "QuorlinCore/Transport/TransportRetryPolicy.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace quorlin;
using namespace std::chrono_literals;

namespace {

// A fixed instant, so snapshot times compare exactly; offsets such as -1h or +3s from it give
// earlier and later times.
const Date someDate{std::chrono::seconds(1'700'000'000)};

// Wraps text in a runtime_error as an exception_ptr, the form the failure mapper takes.
std::exception_ptr errorSaying(const std::string& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

} // namespace

TEST(TransportDiagnosticsTest, DisplayNamesAndRawValuesAreTheFixedTexts) {
    const std::vector<std::pair<TransportDiagnosticPhase, std::string>> phases{
        {TransportDiagnosticPhase::endpointBind, "Preparing endpoint"},
        {TransportDiagnosticPhase::dialing, "Dialing computer"},
        {TransportDiagnosticPhase::quicConnected, "QUIC connected"},
        {TransportDiagnosticPhase::pairingApproval, "Waiting for approval"},
        {TransportDiagnosticPhase::encryptedSessionReady, "Encrypted session ready"},
        {TransportDiagnosticPhase::reconnecting, "Reconnecting"},
        {TransportDiagnosticPhase::failed, "Connection failed"},
        {TransportDiagnosticPhase::cancelled, "Cancelled"},
    };
    // Matching sizes mean the index loop covers every phase in the published list, in its order.
    ASSERT_EQ(phases.size(), allTransportDiagnosticPhases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(allTransportDiagnosticPhases[i], phases[i].first);
        EXPECT_EQ(displayName(phases[i].first), phases[i].second);
        // Each phase survives a raw-value round trip.
        EXPECT_EQ(fromRawValue<TransportDiagnosticPhase>(rawValue(phases[i].first)), phases[i].first);
    }
    // The raw value is the enumerator's own spelling, unlike the display name.
    EXPECT_EQ(rawValue(TransportDiagnosticPhase::encryptedSessionReady), "encryptedSessionReady");

    const std::vector<std::pair<SelectedTransportPath, std::string>> paths{
        {SelectedTransportPath::direct, "Direct"},
        {SelectedTransportPath::relay, "Relay"},
        {SelectedTransportPath::unknown, "Unknown"},
    };
    // No size check is made here; the loop confirms the order and the display names of the three
    // paths.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(allSelectedTransportPaths[i], paths[i].first);
        EXPECT_EQ(displayName(paths[i].first), paths[i].second);
    }

    const std::vector<std::pair<TransportFailureCode, std::string>> codes{
        {TransportFailureCode::invalidPairingOrConfiguration, "Invalid pairing or configuration"},
        {TransportFailureCode::endpointBind, "Endpoint could not start"},
        {TransportFailureCode::hostUnavailableOrTimeout, "Computer unavailable or timed out"},
        {TransportFailureCode::relayUnreachable, "Relay unreachable"},
        {TransportFailureCode::directOnlyUnreachable, "Direct route unavailable"},
        {TransportFailureCode::hostDeclinedOrReset, "Computer declined or reset pairing"},
        {TransportFailureCode::transportInterruption, "Connection interrupted"},
        {TransportFailureCode::authenticationOrHandshake, "Authentication or handshake failed"},
        {TransportFailureCode::cancellation, "Connection cancelled"},
        {TransportFailureCode::unknown, "Unknown connection failure"},
    };
    // Matching sizes mean the loop checks every failure code in the published list, in order.
    ASSERT_EQ(codes.size(), allTransportFailureCodes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(allTransportFailureCodes[i], codes[i].first);
        EXPECT_EQ(displayName(codes[i].first), codes[i].second);
    }

    // Raw values match exactly, in case and all.
    EXPECT_EQ(fromRawValue<TransportFailureCode>("Cancellation"), std::nullopt);
    // An empty string is no raw value of any path.
    EXPECT_EQ(fromRawValue<SelectedTransportPath>(""), std::nullopt);
}

// From the cases, a candidate's fields read as {selected, direct, relay, RTT}. The first selected
// candidate decides: direct wins over relay on that candidate, and its RTT is kept even when
// neither flag is set.
TEST(TransportDiagnosticsTest, PathProjectionTakesTheFirstSelectedCandidate) {
    struct Case {
        std::string name;
        std::vector<TransportPathCandidate> candidates;
        TransportPathSelection expected;
    };
    const std::vector<Case> cases{
        {"empty", {}, {SelectedTransportPath::unknown, std::nullopt}},
        {"none selected",
         {{false, true, false, 5}, {false, false, true, 9}},
         {SelectedTransportPath::unknown, std::nullopt}},
        {"first selected wins",
         {{false, true, false, 5}, {true, false, true, 40}, {true, true, false, 7}},
         {SelectedTransportPath::relay, 40}},
        {"direct beats relay on one candidate", {{true, true, true, 3}}, {SelectedTransportPath::direct, 3}},
        {"neither flag keeps its time", {{true, false, false, 12}}, {SelectedTransportPath::unknown, 12}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransportPathSelection::project(c.candidates), c.expected) << c.name;
    }
    // Equality compares the RTT as well, so the same path with and without a time differs.
    EXPECT_NE((TransportPathSelection{SelectedTransportPath::unknown, 12}),
              (TransportPathSelection{SelectedTransportPath::unknown, std::nullopt}));
}

TEST(TransportDiagnosticsTest, InitialSnapshotAndCapabilities) {
    const auto id = Uuid::random();
    // The hour-earlier date is the last successful connection. The later one becomes both
    // attemptStartedAt and updatedAt.
    const auto snapshot = TransportDiagnosticSnapshot::initial(ConfiguredRelayPosture::directOnly,
                                                               TransportAdvertisedCapabilities::none(),
                                                               someDate - 1h, someDate, id);
    EXPECT_EQ(snapshot.attemptID, id);
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::endpointBind);
    EXPECT_EQ(snapshot.configuredRelayPosture, ConfiguredRelayPosture::directOnly);
    EXPECT_EQ(snapshot.advertisedCapabilities, TransportAdvertisedCapabilities::none());
    EXPECT_EQ(snapshot.selectedPath, SelectedTransportPath::unknown);
    EXPECT_FALSE(snapshot.selectedPathRTTMilliseconds);
    EXPECT_FALSE(snapshot.failureCode);
    EXPECT_FALSE(snapshot.sanitizedDetail);
    EXPECT_EQ(snapshot.attemptStartedAt, someDate);
    EXPECT_EQ(snapshot.updatedAt, someDate);
    EXPECT_EQ(snapshot.retryCount, 0);
    EXPECT_FALSE(snapshot.retryBackoffSeconds);
    EXPECT_EQ(snapshot.lastSuccessfulConnectionTime, someDate - 1h);

    // No address gives no capabilities at all.
    EXPECT_EQ(TransportAdvertisedCapabilities::of(std::nullopt), TransportAdvertisedCapabilities::none());
    // An empty relay string counts as no relay, and either address family counts as a direct
    // address.
    EXPECT_EQ(TransportAdvertisedCapabilities::of(IrohNodeAddress{"id", "", {"127.0.0.1:1", "[::1]:1"}}),
              (TransportAdvertisedCapabilities{false, true}));
    EXPECT_EQ(TransportAdvertisedCapabilities::of(IrohNodeAddress{"id", "https://relay.example", {}}),
              (TransportAdvertisedCapabilities{true, false}));
    // The endpoint's report of a port mapping reaches the details; it is no part of the address.
    const IrohNodeAddress mapped{"id", std::nullopt, {"20.0.0.2:61234"}, "PCP"};
    EXPECT_EQ(TransportAdvertisedCapabilities::of(mapped),
              (TransportAdvertisedCapabilities{false, true, "PCP"}));
    // The port mapping is not written to JSON, and address equality ignores it, so this address
    // equals the same one without "PCP".
    EXPECT_FALSE(mapped.toJson().contains("portMapping"));
    EXPECT_EQ(mapped, (IrohNodeAddress{"id", std::nullopt, {"20.0.0.2:61234"}}));
}

TEST(TransportDiagnosticsTest, SnapshotJsonRoundTripsAndLeavesAbsentOptionalsOut) {
    auto snapshot = TransportDiagnosticSnapshot::initial(ConfiguredRelayPosture::n0Default,
                                                         TransportAdvertisedCapabilities{true, false},
                                                         std::nullopt, someDate, Uuid::random());
    // A fresh snapshot leaves every optional member out of its JSON rather than writing nulls.
    const auto plain = snapshot.toJson();
    for (const auto* member :
         {"failureCode", "sanitizedDetail", "retryBackoffSeconds", "selectedPathRTTMilliseconds",
          "lastSuccessfulConnectionTime", "endpointPortChanged"}) {
        EXPECT_FALSE(plain.contains(member)) << member;
    }
    for (const auto* member : {"portMapping"}) {
        EXPECT_FALSE(plain["advertisedCapabilities"].contains(member)) << member;
        EXPECT_FALSE(plain.contains(member)) << member;
    }
    // Enums are written as their raw values, and the attempt ID as its UUID string.
    EXPECT_EQ(plain["phase"], "endpointBind");
    EXPECT_EQ(plain["attemptID"], snapshot.attemptID.string());
    EXPECT_EQ(TransportDiagnosticSnapshot::fromJson(plain), snapshot);

    // Every optional is then set, so the second round trip covers all members, including the
    // nested port mapping.
    snapshot.phase = TransportDiagnosticPhase::reconnecting;
    snapshot.selectedPath = SelectedTransportPath::relay;
    snapshot.selectedPathRTTMilliseconds = 42;
    snapshot.failureCode = TransportFailureCode::transportInterruption;
    snapshot.sanitizedDetail = "The active connection was interrupted. Quorlane will retry automatically.";
    snapshot.updatedAt = someDate + 3s;
    snapshot.retryCount = 2;
    snapshot.retryBackoffSeconds = 2;
    snapshot.lastSuccessfulConnectionTime = someDate - 10s;
    snapshot.endpointPortChanged = true;
    snapshot.advertisedCapabilities.portMapping = "UPnP";
    const auto full = snapshot.toJson();
    EXPECT_EQ(full["advertisedCapabilities"]["portMapping"], "UPnP");
    EXPECT_EQ(full["failureCode"], "transportInterruption");
    EXPECT_EQ(full["endpointPortChanged"], true);
    EXPECT_EQ(TransportDiagnosticSnapshot::fromJson(full), snapshot);
    // The snapshot also survives being dumped to text and parsed back.
    EXPECT_EQ(TransportDiagnosticSnapshot::fromJson(json::parse(json::dump(full))), snapshot);

    // A member set to null decodes the same as a member that is missing.
    auto nulls = plain;
    nulls["failureCode"] = nullptr;
    EXPECT_EQ(TransportDiagnosticSnapshot::fromJson(nulls), TransportDiagnosticSnapshot::fromJson(plain));

    // An unknown phase, a missing required time, or capabilities lacking a member each make
    // decoding throw DecodingError.
    auto badPhase = plain;
    badPhase["phase"] = "connected";
    EXPECT_THROW(TransportDiagnosticSnapshot::fromJson(badPhase), DecodingError);
    auto noUpdate = plain;
    noUpdate.erase("updatedAt");
    EXPECT_THROW(TransportDiagnosticSnapshot::fromJson(noUpdate), DecodingError);
    auto halfCapabilities = plain;
    halfCapabilities["advertisedCapabilities"].erase("directAddressesPresent");
    EXPECT_THROW(TransportDiagnosticSnapshot::fromJson(halfCapabilities), DecodingError);
}

// At the dial stage the wording is matched without regard to case, and the tiers are tried in
// order. Handshake or auth words win over timeout words, and timeout words win over relay words.
// Under directOnly, a relay error or an error with no known words is reported as no direct route.
// Relay words win over the unreachable, refused, offline and unavailable tier. Anything else is
// unknown and cannot be retried.
TEST(TransportFailureMapperTest, DialErrorsAreClassifiedByTheirWordsInOrder) {
    struct Case {
        std::string description;
        ConfiguredRelayPosture posture;
        TransportFailureCode code;
        std::string detail;
        bool retryable;
    };
    const auto n0 = ConfiguredRelayPosture::n0Default;
    const std::vector<Case> cases{
        {"auth failed after connection timed out", n0, TransportFailureCode::authenticationOrHandshake,
         "The secure connection handshake failed.", false},
        {"TLS HANDSHAKE aborted", n0, TransportFailureCode::authenticationOrHandshake,
         "The secure connection handshake failed.", false},
        {"Authorization missing", n0, TransportFailureCode::authenticationOrHandshake,
         "The secure connection handshake failed.", false},
        {"bad certificate from peer", ConfiguredRelayPosture::directOnly,
         TransportFailureCode::authenticationOrHandshake, "The secure connection handshake failed.", false},
        {"Idle Timeout", n0, TransportFailureCode::hostUnavailableOrTimeout,
         "Your computer did not answer before the connection timed out.", true},
        {"dial timed out", ConfiguredRelayPosture::directOnly, TransportFailureCode::hostUnavailableOrTimeout,
         "Your computer did not answer before the connection timed out.", true},
        {"relay connection refused", ConfiguredRelayPosture::directOnly,
         TransportFailureCode::directOnlyUnreachable,
         "No direct route to your computer is currently available.", true},
        {"nothing known", ConfiguredRelayPosture::directOnly, TransportFailureCode::directOnlyUnreachable,
         "No direct route to your computer is currently available.", true},
        {"relay connection refused", n0, TransportFailureCode::relayUnreachable,
         "The configured relay could not be reached.", true},
        {"relay connection refused", ConfiguredRelayPosture::pinnedSelfHosted,
         TransportFailureCode::relayUnreachable, "The configured relay could not be reached.", true},
        {"Relay unavailable", n0, TransportFailureCode::relayUnreachable,
         "The configured relay could not be reached.", true},
        {"connection refused", n0, TransportFailureCode::hostUnavailableOrTimeout,
         "Your computer is not reachable right now.", true},
        {"network UNREACHABLE", n0, TransportFailureCode::hostUnavailableOrTimeout,
         "Your computer is not reachable right now.", true},
        {"peer offline", n0, TransportFailureCode::hostUnavailableOrTimeout,
         "Your computer is not reachable right now.", true},
        {"service unavailable", n0, TransportFailureCode::hostUnavailableOrTimeout,
         "Your computer is not reachable right now.", true},
        {"something odd", n0, TransportFailureCode::unknown, "The connection failed for an unknown reason.",
         false},
    };
    for (const auto& c : cases) {
        const auto result =
            TransportFailureMapper::map(errorSaying(c.description), TransportFailureStage::dial, c.posture);
        EXPECT_EQ(result, (TransportFailureDescriptor{c.code, c.detail, c.retryable}))
            << c.description << " / " << rawValue(c.posture);
        // The user-facing detail never repeats the raw error text.
        EXPECT_EQ(result.detail.find(c.description), std::string::npos);
    }
    // An error without a description of its own.
    EXPECT_EQ(TransportFailureMapper::map(std::make_exception_ptr(42), TransportFailureStage::dial, n0).code,
              TransportFailureCode::unknown);
}

TEST(TransportFailureMapperTest, FixedStagesIgnoreTheErrorAndBindFailuresNameTheKeychainCase) {
    // This text holds relay, timeout and auth words, which shows that the non-dial stages ignore
    // the wording.
    const auto any = errorSaying("relay timed out auth");
    const auto n0 = ConfiguredRelayPosture::n0Default;
    EXPECT_EQ(
        TransportFailureMapper::map(any, TransportFailureStage::configuration, n0),
        (TransportFailureDescriptor{TransportFailureCode::invalidPairingOrConfiguration,
                                    "The pairing code or connection configuration is invalid.", false}));
    EXPECT_EQ(TransportFailureMapper::map(any, TransportFailureStage::activeConnection, n0),
              (TransportFailureDescriptor{TransportFailureCode::transportInterruption,
                                          "The active connection was interrupted.", true}));
    EXPECT_EQ(TransportFailureMapper::map(any, TransportFailureStage::authentication, n0),
              (TransportFailureDescriptor{TransportFailureCode::authenticationOrHandshake,
                                          "The secure connection could not authenticate the paired device.",
                                          false}));

    // At endpointBind, a stored key that cannot be used gets its own message, which says the
    // keyring item was left untouched and must be deleted.
    const auto damaged =
        TransportFailureMapper::map(std::make_exception_ptr(IrohIdentityError::storedKeyUnusable()),
                                    TransportFailureStage::endpointBind, n0);
    EXPECT_EQ(
        damaged,
        (TransportFailureDescriptor{
            TransportFailureCode::endpointBind,
            "The network key in your keyring under com.ruvo.quorlin.iroh is damaged, so Quorlane left "
            "it in place. Delete that item in your keyring (GNOME's Passwords and Keys, or KWallet) and "
            "press Retry; paired devices then need to scan the new QR.",
            false}));
    // Every keyring status, whatever its value, yields the same message.
    for (std::int32_t status : {-25300, -128, 1}) {
        EXPECT_EQ(TransportFailureMapper::map(std::make_exception_ptr(IrohIdentityError::keychain(status)),
                                              TransportFailureStage::endpointBind, n0),
                  (TransportFailureDescriptor{
                      TransportFailureCode::endpointBind,
                      "Quorlane couldn't use its network key in your keyring and changed nothing "
                      "there. Start or unlock your desktop's keyring (GNOME's Passwords and Keys or "
                      "KWallet, on a session bus), then press Retry.",
                      false}));
    }
    // Any other bind error gets the generic endpoint message.
    EXPECT_EQ(TransportFailureMapper::map(any, TransportFailureStage::endpointBind, n0),
              (TransportFailureDescriptor{TransportFailureCode::endpointBind,
                                          "Quorlane could not prepare its secure network endpoint.", false}));
}

// Only the key's own failures count as a keyring problem; a bind that failed otherwise, or a
// snapshot without a failure, does not.
TEST(TransportFailureMapperTest, AnEndpointKeyFailureIsToldFromOtherFailures) {
    const auto n0 = ConfiguredRelayPosture::n0Default;
    // Builds a failed snapshot carrying only the mapper's code and detail, so the check has to
    // decide from the snapshot alone.
    const auto snapshotOf = [&](std::exception_ptr error, TransportFailureStage stage) {
        const auto failure = TransportFailureMapper::map(error, stage, n0);
        auto snapshot = TransportDiagnosticSnapshot::initial(n0, TransportAdvertisedCapabilities::none(),
                                                             std::nullopt, {}, Uuid::random());
        snapshot.phase = TransportDiagnosticPhase::failed;
        snapshot.failureCode = failure.code;
        snapshot.sanitizedDetail = failure.detail;
        return snapshot;
    };
    // Only the two identity errors at the bind stage count as key failures. A plain bind error, a
    // dial error and an interruption with no error object do not.
    const struct {
        std::exception_ptr error;
        TransportFailureStage stage;
        bool keyFailure;
    } cases[] = {
        {std::make_exception_ptr(IrohIdentityError::keychain(-25291)), TransportFailureStage::endpointBind,
         true},
        {std::make_exception_ptr(IrohIdentityError::storedKeyUnusable()), TransportFailureStage::endpointBind,
         true},
        {std::make_exception_ptr(std::runtime_error("address in use")), TransportFailureStage::endpointBind,
         false},
        {std::make_exception_ptr(std::runtime_error("relay refused")), TransportFailureStage::dial, false},
        {nullptr, TransportFailureStage::activeConnection, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransportFailureMapper::isEndpointKeyFailure(snapshotOf(c.error, c.stage)), c.keyFailure);
    // A snapshot that records no failure is not a key failure.
    EXPECT_FALSE(TransportFailureMapper::isEndpointKeyFailure(TransportDiagnosticSnapshot::initial(
        n0, TransportAdvertisedCapabilities::none(), std::nullopt, {}, Uuid::random())));
}

// delay(n) is 2^(n-1) seconds for n from 1 to 5; for example, delay(3) is 4 s.
TEST(TransportRetryPolicyTest, WaitsDoubleFromOneSecondForFiveRetries) {
    EXPECT_EQ(TransportRetryPolicy::delay(1), 1s);
    EXPECT_EQ(TransportRetryPolicy::delay(2), 2s);
    EXPECT_EQ(TransportRetryPolicy::delay(3), 4s);
    EXPECT_EQ(TransportRetryPolicy::delay(4), 8s);
    EXPECT_EQ(TransportRetryPolicy::delay(5), 16s);
    // Zero, negative and larger counts have no delay, which is what ends the retries after the
    // fifth.
    for (std::int64_t count : {0, -1, 6, 1000})
        EXPECT_EQ(TransportRetryPolicy::delay(count), std::nullopt) << count;
}
