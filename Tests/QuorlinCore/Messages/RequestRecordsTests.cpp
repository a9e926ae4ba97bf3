/*
 * Tests the JSON form of request and reply records: failure reports, terminal resizes, system
 * statistics, file lists and reads, and git status. Each record writes through toJson and reads
 * through json::read<T>. throughText checks a round trip and readFailure reports which
 * DecodingError kind a text raises. The cases pin required members, optionals left out or read
 * null as absent, numbers fitting integer or real fields, exact raw enum values, lists and Base64
 * bytes written even when empty, and ids that never reach the JSON.
 */
#include "QuorlinCore/Messages/FileFrame.hpp"
#include "QuorlinCore/Messages/FileList.hpp"
#include "QuorlinCore/Messages/GitStatus.hpp"
#include "QuorlinCore/Messages/RequestFailure.hpp"
#include "QuorlinCore/Messages/SystemStats.hpp"
#include "QuorlinCore/Messages/TerminalResize.hpp"

#include "RecordsTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorlin {
namespace {

using namespace records;

SystemStats sampleStats() {
    // Fractional loads, a whole-day uptime, a port list and both availability flags set give every
    // SystemStats field a distinct value, so a dropped or retyped member shows up as a difference.
    return {0.5, 1.25, 2, 86'400, 7.5, 3.25, 17.179869184, {22, 631, 5432}, true, true};
}

GitStatus sampleGitStatus() {
    return {"~/src/app",
            "main",
            2,
            0,
            {{" M", "README.md"}, {"??", "notes/new file.txt"}},
            {{"0123456789abcdef0123456789abcdef01234567", "Fix the build", "Ada", "2 hours ago"}}};
}

TEST(RequestRecords, EveryRecordSurvivesWritingAndReading) {
    EXPECT_EQ(
        throughText(RequestFailure{RequestFailure::Request::sessionCreate, sessionA, std::nullopt, "No."}),
        (RequestFailure{RequestFailure::Request::sessionCreate, sessionA, std::nullopt, "No."}));
    EXPECT_EQ(throughText(TerminalResize{sessionA, 120, 40}), (TerminalResize{sessionA, 120, 40}));
    EXPECT_EQ(throughText(sampleStats()), sampleStats());
    // With both flags false and no ports, the zero figures must still survive the round trip,
    // since availability travels in its own members.
    const SystemStats unavailable{0, 0, 0, 0, 0, 0, 16, {}, false, false};
    EXPECT_EQ(throughText(unavailable), unavailable);
    EXPECT_EQ(throughText(FileListRequest{"~"}), FileListRequest{"~"});
    // The third name holds non-ASCII characters, so UTF-8 text must pass through unchanged.
    const FileList list{"/home/ada",
                        {{"Documents", true, 4096}, {"a.txt", false, 0}, {"Ünïcode ✓", false, 12}}};
    EXPECT_EQ(throughText(list), list);
    EXPECT_EQ(throughText(FileReadRequest{"notes/a.txt"}), FileReadRequest{"notes/a.txt"});
    // 0xFF and 0xFE are not valid UTF-8, so these bytes can only survive through the Base64
    // encoding.
    const FileFrame frame{"/home/ada/a.bin", true, Bytes{0, 1, 2, 0xFF, 0xFE}};
    EXPECT_EQ(throughText(frame), frame);
    EXPECT_EQ(throughText(GitStatusRequest{"~/src/app"}), GitStatusRequest{"~/src/app"});
    EXPECT_EQ(throughText(sampleGitStatus()), sampleGitStatus());
}

TEST(RequestRecords, FailureOfAFileReadHasItsDocumentedForm) {
    const RequestFailure failure{
        RequestFailure::Request::fileRead, std::nullopt, "hosts.json",
        "Couldn't open that file on your computer. It may have been moved or deleted."};
    const auto expected = json::parse(
        R"({"request":"fileRead","path":"hosts.json",)"
        R"("message":"Couldn't open that file on your computer. It may have been moved or deleted."})");
    EXPECT_EQ(failure.toJson(), expected);
    EXPECT_EQ(json::read<RequestFailure>(expected), failure);
}

TEST(RequestRecords, FailureOptionalsAreLeftOutAndReadNullOrMisspeltAsAbsent) {
    const RequestFailure bare{RequestFailure::Request::systemStats, std::nullopt, std::nullopt, "x"};
    EXPECT_EQ(bare.toJson(), json::parse(R"({"request":"systemStats","message":"x"})"));
    for (const auto* text :
         {R"({"request":"systemStats","message":"x"})",
          R"({"request":"systemStats","sessionID":null,"path":null,"message":"x"})",
          R"({"request":"systemStats","sessionId":"6B1E2D4C-0F3A-4E5B-9C7D-8A1B2C3D4E5F","message":"x"})"}) {
        EXPECT_EQ(json::read<RequestFailure>(json::parse(text)), bare) << text;
    }
}

TEST(RequestRecords, RequestKindsAreTheirExactRawValues) {
    using R = RequestFailure::Request;
    const std::pair<R, std::string_view> kinds[] = {{R::sessionCreate, "sessionCreate"},
                                                    {R::fileList, "fileList"},
                                                    {R::fileRead, "fileRead"},
                                                    {R::gitStatus, "gitStatus"},
                                                    {R::systemStats, "systemStats"}};
    for (const auto& [kind, raw] : kinds) {
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(fromRawValue<R>(raw), kind);
        EXPECT_EQ(json::write(kind), Json(std::string(raw)));
    }
    // Matching is exact, so a different case, a trailing space, empty text or a prefix is rejected
    // by fromRawValue. Inside a record each of these fails as dataCorrupted, while a number where
    // a string belongs is typeMismatch.
    for (const auto* raw : {"FileList", "filelist", "fileList ", "", "session"}) {
        EXPECT_FALSE(fromRawValue<R>(raw).has_value()) << raw;
        const auto text = std::string(R"({"request":")") + raw + R"(","message":"x"})";
        EXPECT_EQ(readFailure<RequestFailure>(text), K::dataCorrupted) << raw;
    }
    EXPECT_EQ(readFailure<RequestFailure>(R"({"request":1,"message":"x"})"), K::typeMismatch);
}

TEST(RequestRecords, AvailabilityFlagsDefaultToTrueAndAreAlwaysWritten) {
    const std::string figures =
        R"("loadAverage1":1,"loadAverage5":2,"loadAverage15":3,"uptimeSeconds":4,)"
        R"("memoryActiveGB":5,"memoryFreeGB":6,"memoryTotalGB":7,"listeningPorts":[])";
    struct Case {
        std::string flags;
        bool memory;
        bool ports;
    };
    // A missing or null flag reads as true; only an explicit false turns it off.
    const Case cases[] = {
        {"", true, true},
        {R"(,"memoryAvailable":null,"listeningPortsAvailable":null)", true, true},
        {R"(,"memoryAvailable":false)", false, true},
        {R"(,"listeningPortsAvailable":false)", true, false},
        {R"(,"memoryAvailable":true,"listeningPortsAvailable":false)", true, false},
    };
    for (const auto& c : cases) {
        const auto stats = json::read<SystemStats>(json::parse("{" + figures + c.flags + "}"));
        EXPECT_EQ(stats.memoryAvailable, c.memory) << c.flags;
        EXPECT_EQ(stats.listeningPortsAvailable, c.ports) << c.flags;
        const auto written = stats.toJson();
        // The count is eight figures plus the two flags, so the flags are written even when they
        // hold the default.
        EXPECT_EQ(written.size(), 10u);
        EXPECT_EQ(written.at("memoryAvailable"), c.memory);
        EXPECT_EQ(written.at("listeningPortsAvailable"), c.ports);
    }
    EXPECT_EQ(readFailure<SystemStats>("{" + figures + R"(,"memoryAvailable":"no"})"), K::typeMismatch);
    // Only the flags have defaults; a record missing the figures fails with keyNotFound.
    EXPECT_EQ(readFailure<SystemStats>(R"({"loadAverage1":1})"), K::keyNotFound);
}

TEST(RequestRecords, NumbersMustSuitTheirFields) {
    const auto base = sampleStats().toJson();
    auto with = [&](const char* key, Json value) {
        auto j = base;
        j[key] = std::move(value);
        return j;
    };
    // A whole number is a fine real; a fraction or an out-of-range number is no integer.
    EXPECT_EQ(json::read<SystemStats>(with("loadAverage1", 2)).loadAverage1, 2.0);
    EXPECT_EQ(json::read<SystemStats>(with("uptimeSeconds", -3)).uptimeSeconds, -3);
    EXPECT_THROW(json::read<SystemStats>(with("uptimeSeconds", 1.5)), DecodingError);
    EXPECT_THROW(json::read<SystemStats>(with("listeningPorts", Json::array({22, 80.5}))), DecodingError);
    // A fraction in an integer field is a number of the wrong shape, so it fails as dataCorrupted
    // rather than typeMismatch.
    EXPECT_EQ(readFailure<SystemStats>(json::dump(with("uptimeSeconds", 1.5))), K::dataCorrupted);
    EXPECT_EQ(readFailure<FileEntry>(R"({"name":"a","isDirectory":false,"sizeBytes":1.5})"),
              K::dataCorrupted);
    // 9223372036854775808 is one more than the largest signed 64-bit value, so it cannot fit
    // sizeBytes.
    EXPECT_EQ(readFailure<FileEntry>(R"({"name":"a","isDirectory":false,"sizeBytes":9223372036854775808})"),
              K::dataCorrupted);
    EXPECT_EQ(readFailure<FileEntry>(R"({"name":"a","isDirectory":false,"sizeBytes":"1"})"), K::typeMismatch);
    EXPECT_EQ(readFailure<TerminalResize>(
                  R"({"sessionID":"6B1E2D4C-0F3A-4E5B-9C7D-8A1B2C3D4E5F","columns":80.25,"rows":24})"),
              K::dataCorrupted);

    // A real figure that JSON cannot spell makes the record unwritable rather than silently null.
    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        auto stats = sampleStats();
        stats.memoryFreeGB = bad;
        EXPECT_THROW(stats.toJson(), EncodingError);
    }
}

TEST(RequestRecords, ListsAreRequiredAndWrittenEvenWhenEmpty) {
    const FileList empty{"/home/ada", {}};
    // An empty list is written as [] because readers require the member. Absent is keyNotFound,
    // null is valueNotFound and an object is typeMismatch.
    EXPECT_EQ(empty.toJson(), json::parse(R"({"path":"/home/ada","entries":[]})"));
    EXPECT_EQ(readFailure<FileList>(R"({"path":"/home/ada"})"), K::keyNotFound);
    EXPECT_EQ(readFailure<FileList>(R"({"path":"/home/ada","entries":null})"), K::valueNotFound);
    EXPECT_EQ(readFailure<FileList>(R"({"path":"/home/ada","entries":{}})"), K::typeMismatch);

    auto git = sampleGitStatus().toJson();
    // Both GitStatus lists are required; removing either one alone fails with keyNotFound.
    for (const char* key : {"changes", "recentCommits"}) {
        auto missing = git;
        missing.erase(key);
        EXPECT_EQ(readFailure<GitStatus>(json::dump(missing)), K::keyNotFound) << key;
    }
}

TEST(RequestRecords, AFaultyNestedRecordFailsTheWholeRecord) {
    // The second entry's isDirectory is a string. The nested record's error becomes the whole
    // list's error, keeping its kind.
    EXPECT_EQ(
        readFailure<FileList>(R"({"path":"/","entries":[{"name":"a","isDirectory":false,"sizeBytes":1},)"
                              R"({"name":"b","isDirectory":"no","sizeBytes":1}]})"),
        K::typeMismatch);
    EXPECT_EQ(
        readFailure<GitStatus>(R"({"path":".","branch":"main","ahead":0,"behind":0,"changes":[{"code":"M"}],)"
                               R"("recentCommits":[]})"),
        K::keyNotFound);
}

TEST(RequestRecords, FileFrameWritesEveryMemberEvenEmptyOrFalse) {
    const FileFrame empty{"/home/ada/empty", false, {}};
    // truncated is written even when false, and empty data is written as "".
    EXPECT_EQ(empty.toJson(), json::parse(R"({"path":"/home/ada/empty","truncated":false,"data":""})"));
    EXPECT_EQ(json::read<FileFrame>(empty.toJson()).data, Bytes{});
    // "YQ" is two characters, not a padded four-character Base64 group, so it is refused.
    EXPECT_EQ(readFailure<FileFrame>(R"({"path":"/a","truncated":false,"data":"YQ"})"), K::dataCorrupted);
}

TEST(RequestRecords, IdentitiesComeFromFieldsAndAreNeverWritten) {
    const GitStatusEntry staged{"M ", "src/a.cpp"};
    const GitStatusEntry unstaged{" M", "src/a.cpp"};
    // The id joins code and path with "-", so "M " and " M" for the same file get different ids.
    EXPECT_EQ(staged.id(), "M -src/a.cpp");
    EXPECT_EQ(unstaged.id(), " M-src/a.cpp");
    EXPECT_FALSE(unstaged.toJson().contains("id"));

    const FileEntry small{"a.txt", false, 1};
    const FileEntry large{"a.txt", false, 2};
    // FileEntry's id ignores size, so two entries for one name share an id yet still compare
    // unequal.
    EXPECT_EQ(small.id(), large.id());
    EXPECT_NE(small, large);
    EXPECT_FALSE(small.toJson().contains("id"));

    // A FileFrame's id is its path, and a commit's id is its hash.
    EXPECT_EQ((FileFrame{"/p", false, {}}).id(), "/p");
    EXPECT_EQ(sampleGitStatus().recentCommits[0].id(), "0123456789abcdef0123456789abcdef01234567");
}

TEST(RequestRecords, UnknownMembersAreIgnoredAndNamesAreCaseSensitive) {
    EXPECT_EQ(
        json::read<GitStatusRequest>(json::parse(R"({"path":"/x","extra":{"deep":[1,2]},"Path":"/y"})")),
        GitStatusRequest{"/x"});
    EXPECT_EQ(readFailure<TerminalResize>(
                  R"({"sessionId":"6B1E2D4C-0F3A-4E5B-9C7D-8A1B2C3D4E5F","columns":80,"rows":24})"),
              K::keyNotFound);
    EXPECT_EQ(readFailure<FileListRequest>("[]"), K::typeMismatch);
}

TEST(RequestRecords, FileNamesThatAreNotUtf8StillWrite) {
    // 0xFF and 0xFE never occur in valid UTF-8, yet writing the list must still succeed.
    const FileList list{"/home/ada", {{std::string("bad\xFF\xFEname"), false, 3}}};
    const auto text = json::dump(list.toJson());
    const auto back = json::read<FileList>(json::parse(text));
    ASSERT_EQ(back.entries.size(), 1u);
    // Only the size is asserted; the name's bytes after the round trip are left unchecked.
    EXPECT_EQ(back.entries[0].sizeBytes, 3);
}

} // namespace
} // namespace quorlin
