#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"

#include <optional>
#include <string_view>

namespace quorlin::records {

using K = DecodingError::Kind;

inline const Uuid sessionA = *Uuid::parse("6B1E2D4C-0F3A-4E5B-9C7D-8A1B2C3D4E5F");

// The value after writing it as JSON text and reading it back.
template <class T> T throughText(const T& value) {
    return json::read<T>(json::parse(json::dump(value.toJson())));
}

// Why reading `text` as a T fails, or none when it reads.
template <class T> std::optional<K> readFailure(std::string_view text) {
    try {
        json::read<T>(json::parse(text));
    } catch (const DecodingError& e) {
        return e.kind();
    }
    return std::nullopt;
}

} // namespace quorlin::records
