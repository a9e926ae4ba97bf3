/*
 * Checks the JSON layer. Coverage includes records written and read through ObjectWriter and
 * ObjectReader, the DecodingError kind of each reading failure, and integers decided from a
 * literal's text. It also covers refusal of non-finite reals, the nesting limit, UTF-8 repair on
 * output, one-key choices, raw-valued enums through RawValues, and dates as seconds from a
 * reference instant.
 */
#include "QuorlinCore/Coding/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorlin {
namespace {

// Colour's raw strings come from the RawValues specialisation below, which has to sit directly in
// namespace quorlin, hence the anonymous namespace is closed and reopened around it.
enum class Colour { red, darkBlue };

} // namespace

template <> struct RawValues<Colour> {
    static constexpr std::array table{std::pair{Colour::red, std::string_view{"red"}},
                                      std::pair{Colour::darkBlue, std::string_view{"darkBlue"}}};
};

namespace {

// A record with one field of each handling: a required string, an optional integer left out when
// absent, and bytes written as base64 text.
struct Sample {
    std::string name;
    std::optional<std::int64_t> count;
    Bytes data;

    Json toJson() const {
        return json::ObjectWriter().set("name", name).set("count", count).set("data", data).take();
    }
    // Fields are read by key, so extra keys such as "extra" are ignored and a null count reads as
    // absent.
    static Sample fromJson(const Json& value) {
        json::ObjectReader r(value);
        return {r.required<std::string>("name"), r.optional<std::int64_t>("count"),
                r.required<Bytes>("data")};
    }
    bool operator==(const Sample&) const = default;
};

// Runs the read and returns the kind of the DecodingError it throws; if nothing throws it records
// a test failure and returns valueNotFound.
DecodingError::Kind decodingKind(auto&& read) {
    try {
        read();
    } catch (const DecodingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "reading did not fail";
    return DecodingError::Kind::valueNotFound;
}

TEST(Json, RecordsLeaveOutAbsentOptionalsAndReadNullAsAbsent) {
    const Sample s{"a", std::nullopt, toBytes("hi")};
    EXPECT_EQ(s.toJson(), json::parse(R"({"name":"a","data":"aGk="})"));
    EXPECT_EQ(json::read<Sample>(json::parse(R"({"name":"a","count":null,"data":"aGk=","extra":[1]})")), s);
    EXPECT_EQ(json::read<Sample>(json::parse(R"({"name":"a","count":7,"data":""})")).count, 7);
}

TEST(Json, ReadingFailuresHaveTheirKinds) {
    using K = DecodingError::Kind;
    // A missing key gives keyNotFound, and null for a required key gives valueNotFound. The wrong
    // JSON type, including a top-level array, gives typeMismatch. A value of the right type that
    // cannot be used gives dataCorrupted, as do bad base64, 1.5 or 2^63 for an integer, and
    // malformed JSON.
    const std::pair<std::string_view, K> cases[] = {
        {R"({"data":""})", K::keyNotFound},
        {R"({"name":null,"data":""})", K::valueNotFound},
        {R"({"name":1,"data":""})", K::typeMismatch},
        {R"({"name":"a","data":"not base64"})", K::dataCorrupted},
        {R"({"name":"a","count":1.5,"data":""})", K::dataCorrupted},
        {R"({"name":"a","count":9223372036854775808,"data":""})", K::dataCorrupted},
        {R"({"name":"a","count":"1","data":""})", K::typeMismatch},
        {R"([])", K::typeMismatch},
        {R"({"name":)", K::dataCorrupted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodingKind([&] { json::read<Sample>(json::parse(c.first)); }), c.second) << c.first;
    }
}

// Integer targets take any literal whose value is whole and fits, and throw when it overflows the
// target type, as 2^31 into int and -1 into uint16_t show.
TEST(Json, IntegersAcceptWholeNumbersInAnySpelling) {
    EXPECT_EQ(json::read<std::int64_t>(json::parse("1.0")), 1);
    EXPECT_EQ(json::read<std::int64_t>(json::parse("1e3")), 1000);
    EXPECT_EQ(json::read<std::int64_t>(json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_THROW(json::read<int>(json::parse("2147483648")), DecodingError);
    EXPECT_THROW(json::read<std::uint16_t>(json::parse("-1")), DecodingError);
    EXPECT_EQ(json::read<double>(json::parse("2")), 2.0);
}

// Whether a literal is a whole number in range is read from its text: its nearest double can be
// whole when the literal is not (4503599627370496.5) or in range when it is not (-2^63 - 1).
TEST(Json, IntegersAreDecidedFromTheLiteralNotItsNearestDouble) {
    // "-92233720368547758.08e2" is exactly -2^63, so it reads as INT64_MIN. "4503599627370496.5"
    // has a fraction that rounding to double would hide, and "1e-400" is neither zero nor whole,
    // so both give dataCorrupted.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"1.0", 1},
        {"1e3", 1000},
        {"1E+2", 100},
        {"0.5e1", 5},
        {"100e-2", 1},
        {"0.000000000000000000000000001e27", 1},
        {"1000000000000000000000e-3", 1'000'000'000'000'000'000},
        {"-0.0", 0},
        {"0e-7", 0},
        {"9223372036854775807.0", INT64_MAX},
        {"9.223372036854775807e18", INT64_MAX},
        {"-9223372036854775808.0", INT64_MIN},
        {"-92233720368547758.08e2", INT64_MIN},
        {"1.5", std::nullopt},
        {"0.1", std::nullopt},
        {"4503599627370496.5", std::nullopt},
        {"9007199254740993.5e0", std::nullopt},
        {"12345678901234567890123e-3", std::nullopt},
        {"1e-400", std::nullopt},
        {"-1e-400", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"-9223372036854775809.0", std::nullopt},
        {"9223372036854775808.0", std::nullopt},
        {"9.223372036854775808e18", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1e19", std::nullopt},
        {"1e1000000000000000000000", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string_view literal = c.first;
        SCOPED_TRACE(literal);
        if (c.second) {
            EXPECT_EQ(json::read<std::int64_t>(json::parse(literal)), *c.second);
        } else {
            EXPECT_EQ(decodingKind([&] { json::read<std::int64_t>(json::parse(literal)); }),
                      DecodingError::Kind::dataCorrupted);
        }
    }
    // The unsigned range ends at 2^64 - 1 however that is spelled.
    EXPECT_EQ(json::read<std::uint64_t>(json::parse("1.8446744073709551615e19")), UINT64_MAX);
    EXPECT_THROW(json::read<std::uint64_t>(json::parse("18446744073709551616.0")), DecodingError);
    // Reals read every one of these as before, to their nearest double.
    EXPECT_EQ(json::read<double>(json::parse("4503599627370496.5")), 4503599627370496.0);
    EXPECT_EQ(json::read<double>(json::parse("1e19")), 1e19);
    EXPECT_EQ(json::read<double>(json::parse("1.0")), 1.0);
    EXPECT_EQ(json::read<std::vector<double>>(json::parse("[0.25,2,-3e0]")),
              (std::vector<double>{0.25, 2, -3}));
}

TEST(Json, NonFiniteRealsCannotBeWritten) {
    // NaN and infinity have no JSON number form, so writing either throws EncodingError.
    EXPECT_THROW(json::write(std::nan("")), EncodingError);
    EXPECT_THROW(json::write(std::numeric_limits<double>::infinity()), EncodingError);
}

TEST(Json, NestingIsLimited) {
    // Builds depth nested empty arrays: json::maxDepth levels parse and one more fails as
    // dataCorrupted.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(json::parse(nested(json::maxDepth)));
    EXPECT_EQ(decodingKind([&] { json::parse(nested(json::maxDepth + 1)); }),
              DecodingError::Kind::dataCorrupted);
    // A document far deeper than the limit fails just as fast, without building anything.
    EXPECT_THROW(json::parse(std::string(10'000'000, '[')), DecodingError);
}

TEST(Json, InvalidUtf8IsReplacedOnWriting) {
    // The lone 0xFF byte is ill-formed UTF-8; dump writes U+FFFD, bytes EF BF BD, in its place
    // instead of failing.
    const Json value = std::string("a\xFF"
                                   "b");
    EXPECT_EQ(json::dump(value), "\"a\xEF\xBF\xBD"
                                 "b\"");
}

TEST(Json, ChoicesNeedExactlyOneKnownCase) {
    constexpr std::string_view cases[] = {"ping", "pong"};
    // Only known keys count, so "x" is ignored; the result's first member is the index of the
    // found case in cases.
    EXPECT_EQ(json::readChoice(json::parse(R"({"pong":{},"x":1})"), cases).first, 1u);
    // No known key, two known keys, or a key differing only in letter case each fail with
    // invalidNumberOfKeysText and typeMismatch.
    for (std::string_view text : {R"({})", R"({"ping":{},"pong":{}})", R"({"Ping":{}})"}) {
        try {
            json::readChoice(json::parse(text), cases);
            ADD_FAILURE() << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.what(), invalidNumberOfKeysText) << text;
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        }
    }
    // A known key whose payload is an array rather than an object also fails.
    EXPECT_THROW(json::readChoice(json::parse(R"({"ping":[]})"), cases), DecodingError);
    EXPECT_EQ(json::dump(json::writeChoice("ping")), R"({"ping":{}})");
    // Associated values go into the payload object under positional keys, "_0" for the first.
    EXPECT_EQ(json::dump(json::writeChoice("x", json::unlabelled(3))), R"({"x":{"_0":3}})");
}

TEST(Json, RawValuedChoicesAreCaseSensitive) {
    EXPECT_EQ(json::dump(json::write(Colour::darkBlue)), R"("darkBlue")");
    EXPECT_EQ(json::read<Colour>(json::parse(R"("red")")), Colour::red);
    EXPECT_THROW(json::read<Colour>(json::parse(R"("Red")")), DecodingError);
}

TEST(Json, DatesCountSecondsFromTwoThousandOne) {
    // This instant is the zero point, so it writes as 0.0, and a date 1.5 s later reads back
    // equal, keeping the fraction of a second.
    const Date reference = Date(std::chrono::seconds(978'307'200));
    EXPECT_EQ(json::dump(json::write(reference)), "0.0");
    const Date later = reference + std::chrono::milliseconds(1500);
    EXPECT_EQ(json::read<Date>(json::write(later)), later);
}

} // namespace
} // namespace quorlin
