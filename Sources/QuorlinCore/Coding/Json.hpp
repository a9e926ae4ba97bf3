#pragma once

// The one JSON coding layer: every record, message and settings file goes through it so that
// they all follow the same rules:
// - a record is an object with one member per field, named as the field; absent optionals are
//   left out when writing, and a missing member or null reads as absent;
// - unknown members are ignored on reading;
// - identifiers are upper-case hyphenated UUID text; bytes are standard padded Base64;
// - choices without payloads are their raw string; choices with payloads are an object with
//   exactly one member named after the case ("Invalid number of keys found, expected one.");
// - integers must be integral and in range, reals must be finite when written;
// - input nested deeper than `maxDepth` is refused while parsing, before it costs memory;
// - text that is not valid UTF-8 is written with the invalid bytes replaced.

#include "QuorlinCore/Coding/Base64.hpp"
#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin {

using Json = nlohmann::json;

// A point in time. In JSON it is seconds since 2001-01-01 00:00:00 UTC, as a number.
using Date = std::chrono::system_clock::time_point;

class DecodingError : public std::runtime_error {
public:
    enum class Kind { dataCorrupted, typeMismatch, keyNotFound, valueNotFound };
    DecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exact text of a choice whose case could not be told.
inline constexpr std::string_view invalidNumberOfKeysText = "Invalid number of keys found, expected one.";

// A choice without payload lists its cases and raw strings by specialising this:
//   template <> struct RawValues<SessionKind> {
//       static constexpr std::array table{std::pair{SessionKind::agent, std::string_view{"agent"}}, ...};
//   };
template <class E> struct RawValues;

template <class E>
concept RawValued = std::is_enum_v<E> && requires {
    RawValues<E>::table;
};

template <RawValued E> constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : RawValues<E>::table) {
        if (c == value)
            return raw;
    }
    return {};
}

template <RawValued E> constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [c, text] : RawValues<E>::table) {
        if (text == raw)
            return c;
    }
    return std::nullopt;
}

// A record codes itself with `Json toJson() const` and `static T fromJson(const Json&)`.
template <class T>
concept JsonRecord = requires(const T& value, const Json& json) {
    { value.toJson() } -> std::convertible_to<Json>;
    { T::fromJson(json) } -> std::same_as<T>;
};

template <class T> struct JsonCoding;

namespace json {

inline constexpr std::size_t maxDepth = 64;

// Parses text; fails with dataCorrupted for invalid JSON or nesting deeper than maxDepth. A number
// literal that is exactly a whole number in the 64-bit range becomes an integer however it is
// spelled (1.0, 1e3); every other number with a fraction or exponent stays a real.
Json parse(std::string_view text);

// Compact text, members in insertion order; invalid UTF-8 in strings is replaced.
std::string dump(const Json& value);

[[noreturn]] void fail(DecodingError::Kind kind, const std::string& description);

const char* typeName(const Json& value);

template <class T> Json write(const T& value) {
    return JsonCoding<T>::write(value);
}
template <class T> T read(const Json& value) {
    return JsonCoding<T>::read(value);
}

// Reads the members of one object by name.
class ObjectReader {
public:
    // Fails with typeMismatch unless `value` is an object.
    explicit ObjectReader(const Json& value);

    // The member's value, or nullptr when it is missing or null.
    const Json* find(std::string_view key) const;

    // Fails with keyNotFound when the member is missing and valueNotFound when it is null.
    template <class T> T required(std::string_view key) const {
        const Json* member = find(key);
        if (!member)
            missing(key);
        return json::read<T>(*member);
    }

    template <class T> std::optional<T> optional(std::string_view key) const {
        const Json* member = find(key);
        if (!member)
            return std::nullopt;
        return json::read<T>(*member);
    }

    template <class T> T orDefault(std::string_view key, T fallback) const {
        const Json* member = find(key);
        if (!member)
            return fallback;
        return json::read<T>(*member);
    }

    const Json& object() const { return object_; }

private:
    [[noreturn]] void missing(std::string_view key) const;
    const Json& object_;
};

// Builds one object, member by member.
class ObjectWriter {
public:
    ObjectWriter() : object_(Json::object()) {}

    template <class T> ObjectWriter& set(std::string_view key, const T& value) {
        object_[std::string(key)] = json::write(value);
        return *this;
    }

    // Leaves the member out when the value is absent.
    template <class T> ObjectWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value)
            object_[std::string(key)] = json::write(*value);
        return *this;
    }

    Json take() { return std::move(object_); }

private:
    Json object_;
};

// A choice with payloads: finds the one member whose name is a case name; fails with
// "Invalid number of keys found, expected one." unless exactly one matches, and with
// typeMismatch unless its value is an object. Returns the case's index and that object.
std::pair<std::size_t, const Json*> readChoice(const Json& value,
                                               std::span<const std::string_view> caseNames);

// {"<caseName>": payload}; payload defaults to the empty object of a case without data.
Json writeChoice(std::string_view caseName, Json payload = Json::object());

// The payload object of a case with one unlabelled value: {"_0": value}.
Json unlabelled(Json value);

// Reads the "_0" member of a case's payload object (keyNotFound when it is missing).
const Json& unlabelledValue(const Json& payload);

} // namespace json

template <> struct JsonCoding<std::string> {
    static Json write(const std::string& value) { return value; }
    static std::string read(const Json& value);
};

template <> struct JsonCoding<bool> {
    static Json write(bool value) { return value; }
    static bool read(const Json& value);
};

template <> struct JsonCoding<std::int64_t> {
    static Json write(std::int64_t value) { return value; }
    static std::int64_t read(const Json& value);
};

template <> struct JsonCoding<std::uint64_t> {
    static Json write(std::uint64_t value) { return value; }
    static std::uint64_t read(const Json& value);
};

template <> struct JsonCoding<int> {
    static Json write(int value) { return value; }
    static int read(const Json& value);
};

template <> struct JsonCoding<std::uint16_t> {
    static Json write(std::uint16_t value) { return value; }
    static std::uint16_t read(const Json& value);
};

template <> struct JsonCoding<double> {
    static Json write(double value);
    static double read(const Json& value);
};

template <> struct JsonCoding<Uuid> {
    static Json write(const Uuid& value) { return value.string(); }
    static Uuid read(const Json& value);
};

template <> struct JsonCoding<Bytes> {
    static Json write(const Bytes& value) { return base64::encode(value); }
    static Bytes read(const Json& value);
};

template <> struct JsonCoding<Date> {
    static Json write(const Date& value);
    static Date read(const Json& value);
};

template <class T> struct JsonCoding<std::vector<T>> {
    static Json write(const std::vector<T>& values) {
        Json array = Json::array();
        for (const auto& v : values)
            array.push_back(json::write(v));
        return array;
    }
    static std::vector<T> read(const Json& value) {
        if (!value.is_array())
            json::fail(DecodingError::Kind::typeMismatch,
                       std::string("expected an array, found ") + json::typeName(value));
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value)
            out.push_back(json::read<T>(element));
        return out;
    }
};

template <RawValued E> struct JsonCoding<E> {
    static Json write(E value) { return std::string(rawValue(value)); }
    static E read(const Json& value) {
        const auto text = JsonCoding<std::string>::read(value);
        if (auto c = fromRawValue<E>(text))
            return *c;
        json::fail(DecodingError::Kind::dataCorrupted, "cannot initialize from invalid raw value " + text);
    }
};

template <JsonRecord T> struct JsonCoding<T> {
    static Json write(const T& value) { return value.toJson(); }
    static T read(const Json& value) { return T::fromJson(value); }
};

} // namespace quorlin
