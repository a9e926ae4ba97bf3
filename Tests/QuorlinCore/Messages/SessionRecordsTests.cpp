/*
 * Tests the JSON form of session-level records: terminal and service frames, agent events, session
 * lists, creation and close requests, and service input. Each is written with toJson and read with
 * json::read<T>, using throughText for round trips and readFailure for the error kind. withSession
 * wraps each payload around a fixed sessionID, so a case names only the members it varies. The
 * tests pin raw enum spellings, optionals left out or read null as absent, required members
 * without defaults, Base64 bytes and ignored unknown members.
 */
#include "QuorlinCore/Messages/AgentEvent.hpp"
#include "QuorlinCore/Messages/ServiceFrame.hpp"
#include "QuorlinCore/Messages/SessionCreateMessage.hpp"
#include "QuorlinCore/Messages/SessionKind.hpp"
#include "QuorlinCore/Messages/SessionSummary.hpp"
#include "QuorlinCore/Messages/TerminalFrame.hpp"

#include "RecordsTestSupport.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

using namespace records;

// A second identifier with version-4 and variant bits, used where a record needs an id other than
// sessionA.
const Uuid hostB = *Uuid::parse("00000000-0000-4000-8000-00000000000B");
// This is the same text sessionA is parsed from, so payloads built with it read back to sessionA.
constexpr std::string_view sessionText = "6B1E2D4C-0F3A-4E5B-9C7D-8A1B2C3D4E5F";

// An object holding the session member plus `rest`.
std::string withSession(std::string_view rest) {
    // rest is pasted right after the session member, so it must be empty or begin with a comma.
    // For example, withSession("") yields an object holding only sessionID.
    return std::string(R"({"sessionID":")") + std::string(sessionText) + "\"" + std::string(rest) + "}";
}

TEST(SessionRecords, EveryRecordSurvivesWritingAndReading) {
    const TerminalFrame frame{sessionA, toBytes("\x1b[31mred\x1b[0m\r\n")};
    EXPECT_EQ(throughText(frame), frame);
    for (const AgentEvent& event : {AgentEvent{sessionA, AgentEventKind::started, "Terminal"},
                                    AgentEvent{sessionA, AgentEventKind::needsInput, "Proceed? [y/N]"},
                                    AgentEvent{sessionA, AgentEventKind::finished, std::nullopt}}) {
        EXPECT_EQ(throughText(event), event);
    }
    const SessionListMessage list{
        {{sessionA, "Claude Code · build-box", SessionKind::agent, "build-box:~/src", true},
         {hostB, "Terminal", SessionKind::terminal, "/home/ada", false}}};
    EXPECT_EQ(throughText(list), list);
    for (const SessionCreateMessage& create :
         {SessionCreateMessage{sessionA, SessionKind::agent, AgentKind::cursor, "~", hostB},
          SessionCreateMessage{sessionA, SessionKind::terminal, std::nullopt, "", std::nullopt}}) {
        EXPECT_EQ(throughText(create), create);
    }
    EXPECT_EQ(throughText(SessionCloseMessage{sessionA}), SessionCloseMessage{sessionA});
    for (const ServiceFrame& service :
         {ServiceFrame{sessionA, ServiceFrameKind::htmlSnapshot, toBytes("<html/>"),
                       "http://127.0.0.1:8080/"},
          ServiceFrame{sessionA, ServiceFrameKind::error, toBytes("gone"), std::nullopt}}) {
        EXPECT_EQ(throughText(service), service);
    }
    EXPECT_EQ(throughText(ServiceInputMessage{sessionA, "hello \"world\""}),
              (ServiceInputMessage{sessionA, "hello \"world\""}));
}

TEST(SessionRecords, KindsReadOnlyTheirExactRawValues) {
    const std::pair<AgentEventKind, std::string_view> events[] = {{AgentEventKind::started, "started"},
                                                                  {AgentEventKind::output, "output"},
                                                                  {AgentEventKind::needsInput, "needsInput"},
                                                                  {AgentEventKind::finished, "finished"},
                                                                  {AgentEventKind::failed, "failed"}};
    for (const auto& [kind, raw] : events) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(json::read<AgentEventKind>(json::write(kind)), kind);
    }
    const std::pair<SessionKind, std::string_view> sessions[] = {{SessionKind::terminal, "terminal"},
                                                                 {SessionKind::agent, "agent"},
                                                                 {SessionKind::service, "service"}};
    for (const auto& [kind, raw] : sessions) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(json::read<SessionKind>(json::write(kind)), kind);
    }
    const std::pair<ServiceFrameKind, std::string_view> services[] = {
        {ServiceFrameKind::htmlSnapshot, "htmlSnapshot"},
        {ServiceFrameKind::wsText, "wsText"},
        {ServiceFrameKind::state, "state"},
        {ServiceFrameKind::error, "error"}};
    for (const auto& [kind, raw] : services) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(json::read<ServiceFrameKind>(json::write(kind)), kind);
    }

    EXPECT_EQ(json::read<AgentEvent>(json::parse(withSession(R"(,"kind":"needsInput")"))).kind,
              AgentEventKind::needsInput);
    // A wrong spelling is dataCorrupted and a number is typeMismatch. Null is valueNotFound
    // because kind is required.
    const std::pair<std::string_view, K> bad[] = {
        {R"(,"kind":"NeedsInput")", K::dataCorrupted}, {R"(,"kind":"needsinput")", K::dataCorrupted},
        {R"(,"kind":"waiting")", K::dataCorrupted},    {R"(,"kind":2)", K::typeMismatch},
        {R"(,"kind":null)", K::valueNotFound},
    };
    for (const auto& [rest, kind] : bad) {
        EXPECT_EQ(readFailure<AgentEvent>(withSession(rest)), kind) << rest;
    }
}

TEST(SessionRecords, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    const AgentEvent quiet{sessionA, AgentEventKind::output, std::nullopt};
    // An absent message is left out rather than written as null.
    EXPECT_FALSE(quiet.toJson().contains("message"));
    EXPECT_EQ(json::read<AgentEvent>(json::parse(withSession(R"(,"kind":"output")"))), quiet);
    EXPECT_EQ(json::read<AgentEvent>(json::parse(withSession(R"(,"kind":"output","message":null)"))), quiet);

    const ServiceFrame noURL{sessionA, ServiceFrameKind::state, toBytes("connected"), std::nullopt};
    // Without a URL the frame writes only sessionID, kind and the Base64 text of its bytes.
    EXPECT_EQ(noURL.toJson(), json::parse(withSession(R"(,"kind":"state","data":"Y29ubmVjdGVk")")));

    const SessionCreateMessage local{sessionA, SessionKind::terminal, std::nullopt, "", std::nullopt};
    // With no agent and no remote host only three members are written. Explicit nulls for both
    // also read back to the same record.
    EXPECT_EQ(local.toJson(), json::parse(withSession(R"(,"kind":"terminal","workingDirectory":"")")));
    EXPECT_EQ(json::read<SessionCreateMessage>(json::parse(withSession(
                  R"(,"kind":"terminal","agentKind":null,"workingDirectory":"","remoteHostID":null)"))),
              local);
}

TEST(SessionRecords, SessionCreationNeedsItsFolderAndAKnownAgent) {
    // workingDirectory is required even when every other member is present.
    EXPECT_EQ(readFailure<SessionCreateMessage>(withSession(R"(,"kind":"agent","agentKind":"codex")")),
              K::keyNotFound);
    EXPECT_EQ(
        json::read<SessionCreateMessage>(
            json::parse(withSession(R"(,"kind":"agent","agentKind":"codex","workingDirectory":"/tmp")")))
            .agentKind,
        AgentKind::codex);
    // A different case, an unknown name, an empty string and a number must all fail. Only failure
    // is asserted, not its kind.
    for (const auto* agent : {R"("Codex")", R"("gemini")", R"("")", "1"}) {
        const auto text =
            withSession(std::string(R"(,"kind":"agent","workingDirectory":"","agentKind":)") + agent);
        EXPECT_TRUE(readFailure<SessionCreateMessage>(text).has_value()) << agent;
    }
    // A remoteHostID that is a string but not an identifier fails as dataCorrupted.
    EXPECT_EQ(readFailure<SessionCreateMessage>(
                  withSession(R"(,"kind":"agent","workingDirectory":"","remoteHostID":"not-a-uuid")")),
              K::dataCorrupted);
}

TEST(SessionRecords, RequiredMembersHaveNoDefaults) {
    // An empty sessions list reads and is written as [], but the member itself has no default.
    EXPECT_EQ(json::read<SessionListMessage>(json::parse(R"({"sessions":[]})")).sessions.size(), 0u);
    EXPECT_EQ(SessionListMessage{}.toJson(), json::parse(R"({"sessions":[]})"));
    EXPECT_EQ(readFailure<SessionListMessage>("{}"), K::keyNotFound);

    const std::string summary = std::string(R"({"id":")") + std::string(sessionText) +
                                R"(","title":"Terminal","kind":"terminal","workingDirectory":"/")";
    // isRunning is required: absent gives keyNotFound and null gives valueNotFound. The nested
    // error passes unchanged through the list.
    EXPECT_EQ(readFailure<SessionSummary>(summary + "}"), K::keyNotFound);
    EXPECT_EQ(readFailure<SessionSummary>(summary + R"(,"isRunning":null})"), K::valueNotFound);
    EXPECT_EQ(readFailure<SessionListMessage>(R"({"sessions":[)" + summary + "}]}"), K::keyNotFound);
    EXPECT_TRUE(json::read<SessionSummary>(json::parse(summary + R"(,"isRunning":true})")).isRunning);

    // The misspelt key is ignored, which leaves sessionID missing.
    EXPECT_EQ(readFailure<SessionCloseMessage>(R"({"sessionId":"6B1E2D4C-0F3A-4E5B-9C7D-8A1B2C3D4E5F"})"),
              K::keyNotFound);
    // A service input needs its text member; the session alone is not enough.
    EXPECT_EQ(readFailure<ServiceInputMessage>(withSession("")), K::keyNotFound);
}

TEST(SessionRecords, TerminalBytesAreBase64AndComparedByteForByte) {
    const TerminalFrame empty{sessionA, {}};
    // Empty bytes are written as "" and read back as empty.
    EXPECT_EQ(empty.toJson(), json::parse(withSession(R"(,"data":"")")));
    EXPECT_EQ(json::read<TerminalFrame>(json::parse(withSession(R"(,"data":"")"))), empty);
    // Characters outside the Base64 alphabet and a three-character group both fail as
    // dataCorrupted.
    EXPECT_EQ(readFailure<TerminalFrame>(withSession(R"(,"data":"not base64!")")), K::dataCorrupted);
    EXPECT_EQ(readFailure<TerminalFrame>(withSession(R"(,"data":"YWI")")), K::dataCorrupted);
    // Frames compare their bytes, so one differing byte makes them unequal.
    EXPECT_NE((TerminalFrame{sessionA, toBytes("a")}), (TerminalFrame{sessionA, toBytes("b")}));
    EXPECT_EQ(readFailure<ServiceFrame>(withSession(R"(,"kind":"wsText","data":"@@@@")")), K::dataCorrupted);
}

TEST(SessionRecords, UnknownMembersAreIgnored) {
    // "text" is read. "Text" differs in case and is skipped along with the other unknown member,
    // and a nested value in "reason" is skipped the same way.
    EXPECT_EQ(
        json::read<ServiceInputMessage>(json::parse(withSession(R"(,"text":"hi","Text":"no","extra":null)"))),
        (ServiceInputMessage{sessionA, "hi"}));
    EXPECT_EQ(json::read<SessionCloseMessage>(json::parse(withSession(R"(,"reason":{"a":[1]})"))),
              SessionCloseMessage{sessionA});
}

} // namespace
} // namespace quorlin
