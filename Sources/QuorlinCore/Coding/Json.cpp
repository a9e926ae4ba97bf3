#include "QuorlinCore/Coding/Json.hpp"

#include <cmath>
#include <limits>

namespace quorlin {
namespace json {
namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the origin of dates in JSON.
constexpr double referenceDateOffsetSeconds = 978'307'200.0;

// Reads an integral JSON number into the range [lo, hi]; fractions and out-of-range values fail.
template <class T> T readIntegral(const Json& value) {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(hi)) return static_cast<T>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (v >= static_cast<std::int64_t>(lo) && v <= static_cast<std::int64_t>(hi)) return static_cast<T>(v);
        } else {
            if (v >= 0 && static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(hi)) return static_cast<T>(v);
        }
    } else if (value.is_number_float()) {
        // 1.0 and 1e3 are whole numbers; 1.5 is not. Compare in long double so that the bounds
        // of 64-bit types are exact.
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && static_cast<long double>(d) >= static_cast<long double>(lo) &&
            static_cast<long double>(d) <= static_cast<long double>(hi)) {
            return static_cast<T>(d);
        }
    } else {
        fail(DecodingError::Kind::typeMismatch, std::string("expected a number, found ") + typeName(value));
    }
    fail(DecodingError::Kind::dataCorrupted, "number " + value.dump() + " does not fit an integer field");
}

} // namespace

Json parse(std::string_view text) {
    // The callback sees every nesting step before the value is built, so a deep document is
    // refused after at most maxDepth levels of work.
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= maxDepth) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, "the JSON is nested too deeply");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const Json::exception& e) {
        fail(DecodingError::Kind::dataCorrupted, std::string("the data is not valid JSON: ") + e.what());
    }
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void fail(DecodingError::Kind kind, const std::string& description) {
    throw DecodingError(kind, description);
}

const char* typeName(const Json& value) { return value.type_name(); }

ObjectReader::ObjectReader(const Json& value) : object_(value) {
    if (!value.is_object()) {
        fail(DecodingError::Kind::typeMismatch, std::string("expected an object, found ") + typeName(value));
    }
}

const Json* ObjectReader::find(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

void ObjectReader::missing(std::string_view key) const {
    if (object_.contains(key)) {
        fail(DecodingError::Kind::valueNotFound, "found null for key \"" + std::string(key) + "\"");
    }
    fail(DecodingError::Kind::keyNotFound, "no value associated with key \"" + std::string(key) + "\"");
}

std::pair<std::size_t, const Json*> readChoice(const Json& value, std::span<const std::string_view> caseNames) {
    if (!value.is_object()) {
        fail(DecodingError::Kind::typeMismatch, std::string("expected an object, found ") + typeName(value));
    }
    std::size_t found = caseNames.size();
    const Json* payload = nullptr;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        const auto it = value.find(caseNames[i]);
        if (it == value.end()) continue;
        if (payload) fail(DecodingError::Kind::typeMismatch, std::string(invalidNumberOfKeysText));
        found = i;
        payload = &*it;
    }
    if (!payload) fail(DecodingError::Kind::typeMismatch, std::string(invalidNumberOfKeysText));
    if (!payload->is_object()) {
        fail(DecodingError::Kind::typeMismatch,
             "expected an object for case \"" + std::string(caseNames[found]) + "\", found " + typeName(*payload));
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
    if (it == payload.end()) fail(DecodingError::Kind::keyNotFound, "no value associated with key \"_0\"");
    return *it;
}

} // namespace json

std::string JsonCoding<std::string>::read(const Json& value) {
    if (!value.is_string()) {
        json::fail(DecodingError::Kind::typeMismatch, std::string("expected a string, found ") + json::typeName(value));
    }
    return value.get<std::string>();
}

bool JsonCoding<bool>::read(const Json& value) {
    if (!value.is_boolean()) {
        json::fail(DecodingError::Kind::typeMismatch, std::string("expected a boolean, found ") + json::typeName(value));
    }
    return value.get<bool>();
}

std::int64_t JsonCoding<std::int64_t>::read(const Json& value) { return json::readIntegral<std::int64_t>(value); }
std::uint64_t JsonCoding<std::uint64_t>::read(const Json& value) { return json::readIntegral<std::uint64_t>(value); }
int JsonCoding<int>::read(const Json& value) { return json::readIntegral<int>(value); }
std::uint16_t JsonCoding<std::uint16_t>::read(const Json& value) { return json::readIntegral<std::uint16_t>(value); }

Json JsonCoding<double>::write(double value) {
    if (!std::isfinite(value)) throw EncodingError("a number that is not finite has no JSON form");
    return value;
}

double JsonCoding<double>::read(const Json& value) {
    if (!value.is_number()) {
        json::fail(DecodingError::Kind::typeMismatch, std::string("expected a number, found ") + json::typeName(value));
    }
    return value.get<double>();
}

Uuid JsonCoding<Uuid>::read(const Json& value) {
    const auto text = JsonCoding<std::string>::read(value);
    if (auto id = Uuid::parse(text)) return *id;
    json::fail(DecodingError::Kind::dataCorrupted, "attempted to decode a UUID from invalid UUID string");
}

Bytes JsonCoding<Bytes>::read(const Json& value) {
    const auto text = JsonCoding<std::string>::read(value);
    if (auto bytes = base64::decode(text)) return std::move(*bytes);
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
