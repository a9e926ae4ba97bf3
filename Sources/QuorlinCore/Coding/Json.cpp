#include "QuorlinCore/Coding/Json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorlin {
namespace json {
namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the origin of dates in JSON.
constexpr double referenceDateOffsetSeconds = 978'307'200.0;

// Reads an integer JSON number into the range [lo, hi]. The parser has turned every literal that
// is exactly a whole number in the 64-bit range into an integer, so a number still held as a real
// has a non-zero fraction or lies outside that range (its nearest double may well look whole).
template <class T> T readIntegral(const Json& value) {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(hi))
            return static_cast<T>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (v >= static_cast<std::int64_t>(lo) && v <= static_cast<std::int64_t>(hi))
                return static_cast<T>(v);
        } else {
            if (v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(hi))
                return static_cast<T>(v);
        }
    } else if (!value.is_number_float()) {
        fail(DecodingError::Kind::typeMismatch, std::string("expected a number, found ") + typeName(value));
    }
    fail(DecodingError::Kind::dataCorrupted, "number " + value.dump() + " does not fit an integer field");
}

// The exact value of a JSON number literal when it is a whole number, however spelled (1.0, 1e3,
// 0.5e1, -0.0), that fits an int64 (negative) or a uint64 (otherwise); nothing for a literal with
// a non-zero fraction or beyond those ranges. The literal has passed the parser's grammar check.
std::optional<Json> exactWholeNumber(std::string_view literal) {
    std::size_t i = 0;
    const bool negative = literal[i] == '-';
    if (negative)
        ++i;
    auto isDigit = [&] { return i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; };

    // The literal is digits x 10^exponent.
    std::string digits;
    long long exponent = 0;
    for (; isDigit(); ++i)
        digits.push_back(literal[i]);
    if (i < literal.size() && literal[i] == '.') {
        for (++i; isDigit(); ++i) {
            digits.push_back(literal[i]);
            --exponent;
        }
    }
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        const bool negativeExponent = i < literal.size() && literal[i] == '-';
        if (i < literal.size() && (literal[i] == '-' || literal[i] == '+'))
            ++i;
        // Past a billion the answer no longer depends on the exponent's exact value.
        long long e = 0;
        for (; isDigit(); ++i)
            e = std::min(e * 10 + (literal[i] - '0'), 1'000'000'000LL);
        exponent += negativeExponent ? -e : e;
    }

    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return negative ? Json(std::int64_t{0}) : Json(std::uint64_t{0});
    digits.erase(0, first);
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // A fraction remains, or the number has more than the 20 digits of the largest uint64.
    if (exponent < 0 || static_cast<long long>(digits.size()) + exponent > 20)
        return std::nullopt;

    std::uint64_t magnitude = 0;
    for (const char digit : digits) {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<unsigned>(digit - '0'), &magnitude)) {
            return std::nullopt;
        }
    }
    for (long long k = 0; k < exponent; ++k) {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude))
            return std::nullopt;
    }
    if (!negative)
        return Json(magnitude);
    constexpr auto int64MinMagnitude = std::uint64_t{1} << 63;
    if (magnitude > int64MinMagnitude)
        return std::nullopt;
    // -2^63 has no positive counterpart in int64: negate in unsigned arithmetic.
    return Json(static_cast<std::int64_t>(~magnitude + 1));
}

// Builds the document as Json::parse does, except that it refuses nesting deeper than maxDepth
// as soon as it is reached, and decides from a number literal's own text (not its nearest double)
// whether it is a whole number; see exactWholeNumber.
class DocumentBuilder {
public:
    explicit DocumentBuilder(Json& root) : root_(root) {}

    // Each handler returns whether parsing goes on; failures throw instead.
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& literal) {
        if (auto whole = exactWholeNumber(literal))
            return put(std::move(*whole));
        return put(value);
    }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& name) {
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
        fail(DecodingError::Kind::dataCorrupted, std::string("the data is not valid JSON: ") + error.what());
    }

private:
    bool put(Json value) {
        place(std::move(value));
        return true;
    }

    // Places a value where the text has reached: the root, the next element of the innermost
    // array, or the member whose key came last.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(Json container) {
        if (open_.size() >= maxDepth) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, "the JSON is nested too deeply");
        }
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    // The containers not yet closed, innermost last. An element is only added to a container
    // once the one inside it is closed, so these pointers stay valid.
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

} // namespace

Json parse(std::string_view text) {
    Json root;
    DocumentBuilder builder(root);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        fail(DecodingError::Kind::dataCorrupted, std::string("the data is not valid JSON: ") + e.what());
    }
    return root;
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void fail(DecodingError::Kind kind, const std::string& description) {
    throw DecodingError(kind, description);
}

const char* typeName(const Json& value) {
    return value.type_name();
}

ObjectReader::ObjectReader(const Json& value) : object_(value) {
    if (!value.is_object()) {
        fail(DecodingError::Kind::typeMismatch, std::string("expected an object, found ") + typeName(value));
    }
}

const Json* ObjectReader::find(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null())
        return nullptr;
    return &*it;
}

void ObjectReader::missing(std::string_view key) const {
    if (object_.contains(key)) {
        fail(DecodingError::Kind::valueNotFound, "found null for key \"" + std::string(key) + "\"");
    }
    fail(DecodingError::Kind::keyNotFound, "no value associated with key \"" + std::string(key) + "\"");
}

std::pair<std::size_t, const Json*> readChoice(const Json& value,
                                               std::span<const std::string_view> caseNames) {
    if (!value.is_object()) {
        fail(DecodingError::Kind::typeMismatch, std::string("expected an object, found ") + typeName(value));
    }
    std::size_t found = caseNames.size();
    const Json* payload = nullptr;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        const auto it = value.find(caseNames[i]);
        if (it == value.end())
            continue;
        if (payload)
            fail(DecodingError::Kind::typeMismatch, std::string(invalidNumberOfKeysText));
        found = i;
        payload = &*it;
    }
    if (!payload)
        fail(DecodingError::Kind::typeMismatch, std::string(invalidNumberOfKeysText));
    if (!payload->is_object()) {
        fail(DecodingError::Kind::typeMismatch, "expected an object for case \"" +
                                                    std::string(caseNames[found]) + "\", found " +
                                                    typeName(*payload));
    }
    return {found, payload};
}

Json writeChoice(std::string_view caseName, Json payload) {
    Json object = Json::object();
    object[std::string(caseName)] = std::move(payload);
    return object;
}

Json unlabelled(Json value) {
    Json object = Json::object();
    object["_0"] = std::move(value);
    return object;
}

const Json& unlabelledValue(const Json& payload) {
    const auto it = payload.find("_0");
    if (it == payload.end())
        fail(DecodingError::Kind::keyNotFound, "no value associated with key \"_0\"");
    return *it;
}

} // namespace json

std::string JsonCoding<std::string>::read(const Json& value) {
    if (!value.is_string()) {
        json::fail(DecodingError::Kind::typeMismatch,
                   std::string("expected a string, found ") + json::typeName(value));
    }
    return value.get<std::string>();
}

bool JsonCoding<bool>::read(const Json& value) {
    if (!value.is_boolean()) {
        json::fail(DecodingError::Kind::typeMismatch,
                   std::string("expected a boolean, found ") + json::typeName(value));
    }
    return value.get<bool>();
}

std::int64_t JsonCoding<std::int64_t>::read(const Json& value) {
    return json::readIntegral<std::int64_t>(value);
}
std::uint64_t JsonCoding<std::uint64_t>::read(const Json& value) {
    return json::readIntegral<std::uint64_t>(value);
}
int JsonCoding<int>::read(const Json& value) {
    return json::readIntegral<int>(value);
}
std::uint16_t JsonCoding<std::uint16_t>::read(const Json& value) {
    return json::readIntegral<std::uint16_t>(value);
}

Json JsonCoding<double>::write(double value) {
    if (!std::isfinite(value))
        throw EncodingError("a number that is not finite has no JSON form");
    return value;
}

double JsonCoding<double>::read(const Json& value) {
    if (!value.is_number()) {
        json::fail(DecodingError::Kind::typeMismatch,
                   std::string("expected a number, found ") + json::typeName(value));
    }
    return value.get<double>();
}

Uuid JsonCoding<Uuid>::read(const Json& value) {
    const auto text = JsonCoding<std::string>::read(value);
    if (auto id = Uuid::parse(text))
        return *id;
    json::fail(DecodingError::Kind::dataCorrupted, "attempted to decode a UUID from invalid UUID string");
}

Bytes JsonCoding<Bytes>::read(const Json& value) {
    const auto text = JsonCoding<std::string>::read(value);
    if (auto bytes = base64::decode(text))
        return std::move(*bytes);
    json::fail(DecodingError::Kind::dataCorrupted, "encountered Data is not valid Base64");
}

Json JsonCoding<Date>::write(const Date& value) {
    const auto sinceEpoch = std::chrono::duration<double>(value.time_since_epoch()).count();
    return JsonCoding<double>::write(sinceEpoch - json::referenceDateOffsetSeconds);
}

Date JsonCoding<Date>::read(const Json& value) {
    const double seconds = JsonCoding<double>::read(value) + json::referenceDateOffsetSeconds;
    // Far-away dates would overflow the clock's 64-bit nanosecond count.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) {
        json::fail(DecodingError::Kind::dataCorrupted, "date out of range");
    }
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

} // namespace quorlin
