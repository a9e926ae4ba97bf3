/*
 * Tests the JSON records of pairing and host listing: requests, responses, approvals, notification
 * descriptors and host summaries. Each record is written to text and read back, with the exact
 * written form pinned down. Malformed input must raise a DecodingError whose kind names the
 * failure. The tests also cover how absent or null optional fields, raw enum names and bytes that
 * are not UTF-8 are handled.
 */
#include "QuorlinCore/Messages/DeviceApproval.hpp"
#include "QuorlinCore/Messages/HostListMessage.hpp"
#include "QuorlinCore/Messages/HostStateSummary.hpp"
#include "QuorlinCore/Messages/NotificationDescriptor.hpp"
#include "QuorlinCore/Messages/PairingRequest.hpp"
#include "QuorlinCore/Messages/PairingResponse.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

using K = DecodingError::Kind;

// Fixed identifiers let the written JSON be compared with literal text.
const Uuid deviceID = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid sessionID = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
// A 32-byte key of one repeated byte gives a predictable base64 string.
const Bytes key32(32, 0xA5);

// Goes through text, not just a Json value, so encoding and parsing are both exercised.
template <class T> T roundTrip(const T& value) {
    return json::read<T>(json::parse(json::dump(json::write(value))));
}

// Passes only if reading throws a DecodingError of the given kind. A read that returns is a
// failure, and other exception types escape to the test runner.
template <class T> void expectFailure(std::string_view text, K kind) {
    try {
        json::read<T>(json::parse(text));
        ADD_FAILURE() << "read: " << text;
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), kind) << text << ": " << e.what();
    }
}

// The cases include an empty name, an empty key, an absent token and an empty token. The empty
// token ("") must come back as present, distinct from the absent one.
TEST(PairingRecords, EveryRecordRoundTrips) {
    for (const auto& r :
         {PairingRequest{deviceID, "Ana's phone", key32, "token-1"},
          PairingRequest{deviceID, "", {}, std::nullopt}, PairingRequest{deviceID, "x", key32, ""}}) {
        EXPECT_EQ(roundTrip(r), r);
    }
    for (const auto& r :
         {PairingResponse{deviceID, "Studio", key32, true}, PairingResponse{deviceID, "", {}, false}}) {
        EXPECT_EQ(roundTrip(r), r);
    }
    for (const auto& r : {DeviceApproval{deviceID, true}, DeviceApproval{deviceID, false}}) {
        EXPECT_EQ(roundTrip(r), r);
    }
    for (const auto& r :
         {NotificationDescriptor{NotificationKind::agentNeedsInput, sessionID, "Input needed", "?"},
          NotificationDescriptor{NotificationKind::pairingRequest, std::nullopt, "t", ""}}) {
        EXPECT_EQ(roundTrip(r), r);
    }
    const HostListMessage list{{
        {deviceID, "Studio", TunnelState::degraded("Health check failed"), false, true},
        {sessionID, "Mini", TunnelState::connected(), true, false},
    }};
    EXPECT_EQ(roundTrip(list), list);
    // An empty host list must round-trip as well.
    EXPECT_EQ(roundTrip(HostListMessage{}), HostListMessage{});
}

TEST(PairingRecords, WrittenFormUsesFieldNamesAndStandardEncodings) {
    const PairingRequest request{deviceID, "Ana", key32, std::nullopt};
    // The key is written as standard base64, the UUID in upper case, and an absent token leaves
    // the key out entirely.
    EXPECT_EQ(request.toJson(), (Json{{"deviceID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                                      {"deviceName", "Ana"},
                                      {"publicKey", "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaU="}}));
    // 32 bytes encode to ceil(32 / 3) × 4 = 44 base64 characters, including padding.
    EXPECT_EQ(request.toJson().at("publicKey").get<std::string>().size(), 44u);

    EXPECT_EQ(
        (NotificationDescriptor{NotificationKind::pairingRequest, std::nullopt, "Pairing request", "Ana"}
             .toJson()),
        (Json{{"kind", "pairingRequest"}, {"title", "Pairing request"}, {"body", "Ana"}}));
}

// A missing token and an explicit null both read as absent, and writing the record back omits the
// key.
TEST(PairingRecords, AbsentOrNullTokenReadsAsAbsent) {
    const auto missing = json::read<PairingRequest>(json::parse(
        R"({"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deviceName":"d","publicKey":""})"));
    const auto null = json::read<PairingRequest>(json::parse(
        R"({"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deviceName":"d","publicKey":"","sessionToken":null})"));
    EXPECT_EQ(missing, null);
    EXPECT_FALSE(missing.sessionToken.has_value());
    EXPECT_FALSE(missing.toJson().contains("sessionToken"));
}

// The key's length is not checked: 31 bytes read back as they were written.
TEST(PairingRecords, KeyOfAnyLengthReads) {
    const Bytes key31(31, 7);
    const auto text = json::dump(PairingRequest{deviceID, "d", key31, "t"}.toJson());
    EXPECT_EQ(json::read<PairingRequest>(json::parse(text)).publicKey, key31);
}

// Failures are sorted into kinds. A missing key gives keyNotFound, and null where a string is
// required gives valueNotFound. A bad base64 string ("AAA") or a truncated UUID gives
// dataCorrupted. A string "true" or the number 0 where a bool belongs, and an object where the
// host array belongs, give typeMismatch.
TEST(PairingRecords, MalformedRecordsFailWithTheirKind) {
    expectFailure<PairingRequest>(R"({"deviceName":"d","publicKey":""})", K::keyNotFound);
    expectFailure<PairingRequest>(R"({"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deviceName":"d",
                                      "publicKey":"AAA"})",
                                  K::dataCorrupted);
    expectFailure<PairingRequest>(R"({"deviceID":"E621E1F8","deviceName":"d","publicKey":""})",
                                  K::dataCorrupted);
    expectFailure<PairingRequest>(R"({"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deviceName":null,
                                      "publicKey":""})",
                                  K::valueNotFound);
    expectFailure<PairingResponse>(R"({"hostID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","hostName":"h",
                                       "publicKey":""})",
                                   K::keyNotFound);
    expectFailure<PairingResponse>(R"({"hostID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","hostName":"h",
                                       "publicKey":"","approved":"true"})",
                                   K::typeMismatch);
    expectFailure<DeviceApproval>(R"({"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})", K::keyNotFound);
    expectFailure<DeviceApproval>(R"({"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","approved":0})",
                                  K::typeMismatch);
    expectFailure<HostListMessage>(R"({})", K::keyNotFound);
    expectFailure<HostListMessage>(R"({"hosts":{}})", K::typeMismatch);
}

TEST(PairingRecords, ResponsesDifferingInApprovalDiffer) {
    EXPECT_NE((PairingResponse{deviceID, "h", key32, true}), (PairingResponse{deviceID, "h", key32, false}));
    EXPECT_NE((DeviceApproval{deviceID, true}), (DeviceApproval{deviceID, false}));
}

// Raw names are matched exactly: case, trailing spaces and the empty string are all rejected.
TEST(NotificationKind, ReadsOnlyTheSevenExactRawValues) {
    const std::pair<NotificationKind, std::string_view> cases[] = {
        {NotificationKind::pairingRequest, "pairingRequest"},
        {NotificationKind::agentNeedsInput, "agentNeedsInput"},
        {NotificationKind::agentFinished, "agentFinished"},
        {NotificationKind::buildPassed, "buildPassed"},
        {NotificationKind::buildFailed, "buildFailed"},
        {NotificationKind::testPassed, "testPassed"},
        {NotificationKind::testFailed, "testFailed"},
    };
    for (const auto& [kind, raw] : cases) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(fromRawValue<NotificationKind>(raw), kind);
        const NotificationDescriptor descriptor{kind, sessionID, "t", "b"};
        EXPECT_EQ(roundTrip(descriptor), descriptor);
    }
    for (const std::string_view raw : {"PairingRequest", "agentneedsinput", "testFailed ", "unknown", ""}) {
        EXPECT_FALSE(fromRawValue<NotificationKind>(raw).has_value()) << raw;
        // An unknown kind inside a descriptor is dataCorrupted, not typeMismatch.
        expectFailure<NotificationDescriptor>(
            json::dump(Json{{"kind", std::string(raw)}, {"title", "t"}, {"body", "b"}}), K::dataCorrupted);
    }
}

// Both the missing and the null form must read as false. toJson then writes both flags explicitly,
// so the output always has them.
TEST(HostStateSummary, MissingOrNullFlagsReadAsFalseAndAreWrittenBack) {
    const std::string_view texts[] = {
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","state":{"connected":{}}})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","state":{"connected":{}},
            "supportsPTY":null,"supportsService":null})",
    };
    for (const auto text : texts) {
        const auto summary = json::read<HostStateSummary>(json::parse(text));
        EXPECT_EQ(summary, (HostStateSummary{deviceID, "n", TunnelState::connected(), false, false})) << text;
        const auto written = summary.toJson();
        EXPECT_EQ(written.at("supportsPTY"), false);
        EXPECT_EQ(written.at("supportsService"), false);
    }
}

// The state is an object keyed by its case name. An unknown case name or a non-bool flag gives
// typeMismatch, and a degraded state carries its message under "_0".
TEST(HostStateSummary, StateIsRequiredAndMustNameACase) {
    expectFailure<HostStateSummary>(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n"})",
                                    K::keyNotFound);
    expectFailure<HostStateSummary>(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n",
                                        "state":{"online":{}}})",
                                    K::typeMismatch);
    expectFailure<HostStateSummary>(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n",
                                        "state":{"connected":{}},"supportsPTY":"yes"})",
                                    K::typeMismatch);
    const auto degraded = json::read<HostStateSummary>(json::parse(
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","state":{"degraded":{"_0":"Tunnel exited"}},
            "supportsService":true})"));
    EXPECT_EQ(degraded.state, TunnelState::degraded("Tunnel exited"));
    EXPECT_TRUE(degraded.supportsService);
}

// Each invalid byte, including the lone trailing "\xc3", is written as the UTF-8 replacement
// character. Writing therefore succeeds, and the text reads back with replacements.
TEST(PairingRecords, TextThatIsNotUtf8StillWrites) {
    const PairingRequest request{deviceID, std::string("Ana\xff\xfe phone"), key32, std::string("t\xc3")};
    const auto text = json::dump(request.toJson());
    const auto back = json::read<PairingRequest>(json::parse(text));
    EXPECT_EQ(back.deviceName, "Ana\xEF\xBF\xBD\xEF\xBF\xBD phone");
    EXPECT_EQ(back.sessionToken, "t\xEF\xBF\xBD");
}

} // namespace
} // namespace quorlin
