#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// A 128-bit identifier, written as upper-case hyphenated text (8-4-4-4-12 hex digits).
class Uuid {
public:
    using Storage = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    explicit constexpr Uuid(const Storage& bytes) : bytes_(bytes) {}

    // A new random (version 4) identifier from the secure random source.
    static Uuid random();

    // Reads hyphenated text in either case; nothing for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;
    const Storage& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Storage bytes_{};
};

} // namespace quorlin

template <> struct std::hash<quorlin::Uuid> {
    std::size_t operator()(const quorlin::Uuid& id) const noexcept {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        for (int i = 0; i < 8; ++i) {
            a = (a << 8) | id.bytes()[i];
            b = (b << 8) | id.bytes()[8 + i];
        }
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};
