/*
 * Tests QuorlinMessage's JSON envelope, in which each message is an object with exactly one key,
 * the kind's name, holding the payload object. Text written by toJsonText must read back as an
 * equal message through fromJsonText. Other tests pin the reader's rules: which malformed
 * envelopes throw DecodingError and with which kind, that unknown members are ignored, that deep
 * nesting is refused and that invalid UTF-8 is replaced. The terminal-frame test checks that
 * fromJsonText and toJsonText agree with fromJson and toJson on the same inputs.
 */
#include "QuorlinCore/Messages/QuorlinMessage.hpp"
#include "QuorlinCore/Messages/SampleMessages.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorlin {
namespace {

using Kind = QuorlinMessage::Kind;

TEST(QuorlinMessageTest, EveryKindRoundTripsThroughItsJsonText) {
    const auto messages = samples::allKinds();
    // allKinds holds one sample per kind in declaration order, so its size must equal kindCount
    // and position i must hold the kind whose numeric value is i.
    ASSERT_EQ(messages.size(), QuorlinMessage::kindCount);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        const auto name = QuorlinMessage::name(message.kind());
        EXPECT_EQ(static_cast<std::size_t>(message.kind()), i) << name;
        const std::string text = message.toJsonText();
        const Json written = json::parse(text);
        ASSERT_TRUE(written.is_object()) << name;
        // There must be exactly one member, named by the kind, as in {"ping":{}}; a second member
        // would be an extra envelope key.
        ASSERT_EQ(written.size(), 1u) << text;
        ASSERT_TRUE(written.contains(name)) << text;
        EXPECT_EQ(QuorlinMessage::fromJsonText(text), message) << text;
    }
}

TEST(QuorlinMessageTest, KindsWithoutPayloadAreAnEmptyObject) {
    EXPECT_EQ(QuorlinMessage::ping().toJsonText(), R"({"ping":{}})");
    EXPECT_EQ(QuorlinMessage::pong().toJsonText(), R"({"pong":{}})");
    EXPECT_EQ(QuorlinMessage::systemStatsRequest().toJsonText(), R"({"systemStatsRequest":{}})");
    // A payload struct is nested under "_0", so even a one-field request is two objects deep.
    EXPECT_EQ(QuorlinMessage::fileListRequest({"Library"}).toJsonText(),
              R"({"fileListRequest":{"_0":{"path":"Library"}}})");
}

TEST(QuorlinMessageTest, ReadsTheEnvelopeByItsRules) {
    struct Case {
        const char* text;
        std::optional<QuorlinMessage> expected;
    };
    // Unknown members inside the payload or beside the kind key are ignored. The payload itself
    // must be an object, and a kind that carries data needs "_0" with its required fields. Arrays,
    // bare strings and truncated text all throw.
    const Case cases[] = {
        {R"({"ping":{}})", QuorlinMessage::ping()},
        {R"({"pong":{}})", QuorlinMessage::pong()},
        {R"({"systemStatsRequest":{}})", QuorlinMessage::systemStatsRequest()},
        {R"({"ping":{"note":1}})", QuorlinMessage::ping()},
        {R"({"ping":{},"extra":5})", QuorlinMessage::ping()},
        {R"({"fileListRequest":{"_0":{"path":"Library"},"_1":2}})",
         QuorlinMessage::fileListRequest({"Library"})},
        {R"({"ping":null})", std::nullopt},
        {R"({"ping":[]})", std::nullopt},
        {R"({"ping":true})", std::nullopt},
        {R"({"fileListRequest":{}})", std::nullopt},
        {R"({"fileListRequest":{"_0":{}}})", std::nullopt},
        {R"([{"ping":{}}])", std::nullopt},
        {R"("ping")", std::nullopt},
        {R"({"ping":{})", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(QuorlinMessage::fromJsonText(c.text), *c.expected) << c.text;
        } else {
            EXPECT_THROW(QuorlinMessage::fromJsonText(c.text), DecodingError) << c.text;
        }
    }
}

TEST(QuorlinMessageTest, NotExactlyOneKnownCaseIsRefusedWithTheFixedText) {
    // An empty object, two kinds, a wrongly cased name and an unknown name all fail the same way,
    // as typeMismatch with invalidNumberOfKeysText, so the error does not tell them apart.
    for (const char* text : {R"({})", R"({"ping":{},"pong":{}})", R"({"Ping":{}})", R"({"other":{}})"}) {
        try {
            (void)QuorlinMessage::fromJsonText(text);
            ADD_FAILURE() << text << " was read";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << text;
            EXPECT_EQ(std::string(e.what()), invalidNumberOfKeysText) << text;
        }
    }
}

TEST(QuorlinMessageTest, ReadingErrorsTellWhatWentWrong) {
    struct Case {
        const char* text;
        DecodingError::Kind kind;
    };
    // Unparsable text is dataCorrupted and a wrong JSON type is typeMismatch. A missing member is
    // keyNotFound and a null required member is valueNotFound. Well-typed but unusable values are
    // dataCorrupted: 1.5 or 1e400 for an integer field, or text outside Base64.
    const Case cases[] = {
        {"not json", DecodingError::Kind::dataCorrupted},
        {"[]", DecodingError::Kind::typeMismatch},
        {R"({"ping":5})", DecodingError::Kind::typeMismatch},
        {R"({"fileListRequest":{}})", DecodingError::Kind::keyNotFound},
        {R"({"fileListRequest":{"_0":{"path":null}}})", DecodingError::Kind::valueNotFound},
        {R"({"terminalResize":{"_0":{"sessionID":"00000000-0000-0000-0000-000000000000","columns":1.5,"rows":2}}})",
         DecodingError::Kind::dataCorrupted},
        {R"({"terminalResize":{"_0":{"sessionID":"00000000-0000-0000-0000-000000000000","columns":1e400,"rows":2}}})",
         DecodingError::Kind::dataCorrupted},
        {R"({"terminalFrame":{"_0":{"sessionID":"00000000-0000-0000-0000-000000000000","data":"not base64"}}})",
         DecodingError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        try {
            (void)QuorlinMessage::fromJsonText(c.text);
            ADD_FAILURE() << c.text << " was read";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text << ": " << e.what();
        }
    }
}

TEST(QuorlinMessageTest, DeepNestingFromAPeerIsRefused) {
    // A pairing request arrives before any key: its reader must not build arbitrarily deep trees.
    const std::string deep =
        R"({"ping":{"note":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}}";
    EXPECT_THROW(QuorlinMessage::fromJsonText(deep), DecodingError);
    const std::string shallow = R"({"ping":{"note":)" + std::string(50, '[') + std::string(50, ']') + "}}";
    EXPECT_EQ(QuorlinMessage::fromJsonText(shallow), QuorlinMessage::ping());
}

TEST(QuorlinMessageTest, InvalidUtf8InTextsIsReplacedWhenWritten) {
    // "\xC3" starts a two-byte UTF-8 sequence but is followed by a space, so the string is
    // invalid. The writer substitutes U+FFFD, whose UTF-8 bytes EF BF BD are what the reader gets
    // back.
    const auto message = QuorlinMessage::serviceInput({samples::id(1), std::string("bad \xC3 byte")});
    const auto text = message.toJsonText();
    const auto read = QuorlinMessage::fromJsonText(text);
    ASSERT_NE(read.get<ServiceInputMessage>(), nullptr);
    EXPECT_EQ(read.get<ServiceInputMessage>()->text, "bad \xEF\xBF\xBD byte");
}

TEST(QuorlinMessageTest, OnlyClientRequestsProveTheSessionKey) {
    // These ten kinds must report provesSessionKey; every other sample, pong included, must report
    // false.
    const std::set<Kind> proving{Kind::terminalFrame,      Kind::sessionCreate,
                                 Kind::sessionClose,       Kind::serviceInput,
                                 Kind::systemStatsRequest, Kind::fileListRequest,
                                 Kind::fileReadRequest,    Kind::gitStatusRequest,
                                 Kind::terminalResize,     Kind::ping};
    for (const auto& message : samples::allKinds()) {
        EXPECT_EQ(message.provesSessionKey(), proving.contains(message.kind()))
            << QuorlinMessage::name(message.kind());
    }
}

TEST(QuorlinMessageTest, EqualityComparesKindAndPayload) {
    EXPECT_NE(QuorlinMessage::ping(), QuorlinMessage::pong());
    EXPECT_EQ(QuorlinMessage::ping(), QuorlinMessage::ping());
    EXPECT_NE(QuorlinMessage::terminalFrame({samples::id(1), toBytes("a")}),
              QuorlinMessage::terminalFrame({samples::id(1), toBytes("b")}));
    EXPECT_NE(QuorlinMessage::sessionClose({samples::id(1)}), QuorlinMessage::sessionClose({samples::id(2)}));
    EXPECT_EQ(QuorlinMessage::terminalFrame({samples::id(1), toBytes("a")}).get<TerminalFrame>()->data,
              toBytes("a"));
    // get<T> yields the payload pointer only when the stored kind holds a T, and nullptr
    // otherwise.
    EXPECT_EQ(QuorlinMessage::ping().get<TerminalFrame>(), nullptr);
}

// Terminal frames take a writer and reader of their own; they must agree with the general ones.
TEST(QuorlinMessageTest, TerminalFrameTextAgreesWithTheGeneralReader) {
    const auto message = QuorlinMessage::terminalFrame({samples::id(9), toBytes("\x1b[1mbold\x1b[0m\r\n")});
    const std::string text = message.toJsonText();
    // Both directions are checked. The text reader yields the same message as the tree reader, and
    // the text writer's output parses to the same tree toJson builds.
    EXPECT_EQ(QuorlinMessage::fromJson(json::parse(text)), message);
    EXPECT_EQ(json::parse(text), message.toJson());

    const std::string id = samples::id(9).string();
    // A lowercase identifier must read just as the written form in id does.
    const std::string lower = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
    struct Case {
        std::string text;
        bool reads;
    };
    // Member order, whitespace before the key and unknown members must not matter. A repeated
    // sessionID that leaves data absent, unpadded Base64, a malformed identifier and trailing text
    // must all be refused.
    const Case cases[] = {
        {R"({"terminalFrame":{"_0":{"data":"aGk=","sessionID":")" + id + R"("}}})", true},
        {R"({"terminalFrame":{"_0":{"sessionID":")" + lower + R"(","data":""}}})", true},
        {R"({ "terminalFrame":{"_0":{"sessionID":")" + id + R"(","data":"aGk="}}})", true},
        {R"({"terminalFrame":{"_0":{"sessionID":")" + id + R"(","data":"aGk=","x":1}}})", true},
        {R"({"terminalFrame":{"_0":{"sessionID":")" + id + R"(","data":"aGk="}}})", true},
        {R"({"terminalFrame":{"_0":{"sessionID":")" + id + R"(","sessionID":")" + id + R"("}}})", false},
        {R"({"terminalFrame":{"_0":{"sessionID":")" + id + R"(","data":"aGk"}}})", false},
        {R"({"terminalFrame":{"_0":{"sessionID":"nope","data":"aGk="}}})", false},
        {R"({"terminalFrame":{"_0":{"sessionID":")" + id + R"(","data":"aGk="}}})" + " x", false},
        {R"({"terminalFrame":{"_0":{"sessionID":")" + id + R"(","data":"aGk="}}})" + "}", false},
    };
    for (const auto& c : cases) {
        std::optional<QuorlinMessage> general;
        try {
            // The catch counts any DecodingError, from parsing or decoding, as a case the general
            // path does not read.
            general = QuorlinMessage::fromJson(json::parse(c.text));
        } catch (const DecodingError&) {
        }
        EXPECT_EQ(general.has_value(), c.reads) << c.text;
        // fromJsonText must match the general path either way: the same message when it reads, a
        // DecodingError when it does not.
        if (general) {
            EXPECT_EQ(QuorlinMessage::fromJsonText(c.text), *general) << c.text;
        } else {
            EXPECT_THROW(QuorlinMessage::fromJsonText(c.text), DecodingError) << c.text;
        }
    }
}

} // namespace
} // namespace quorlin
