#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace quorlin {

// A 256-bit key for ChaCha20-Poly1305. Its bytes are wiped when it goes away.
class SymmetricKey {
public:
    static constexpr std::size_t size = 32;
    using Storage = std::array<std::uint8_t, size>;

    explicit SymmetricKey(const Storage& bytes) : bytes_(bytes) {}
    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    ~SymmetricKey();

    // A key from exactly 32 bytes; nothing for any other length.
    static std::optional<SymmetricKey> fromBytes(ByteView bytes);

    ByteView bytes() const { return bytes_; }

    // Compares in constant time, so that a comparison does not tell how many bytes matched.
    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);

private:
    Storage bytes_;
};

} // namespace quorlin
