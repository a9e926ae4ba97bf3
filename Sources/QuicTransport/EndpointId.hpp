#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quictransport {

// An endpoint's identity: its Ed25519 public key. Printed as 64 lower-case hexadecimal digits.
class EndpointId {
public:
    static constexpr std::size_t size = 32;
    using Bytes = std::array<std::uint8_t, size>;

    EndpointId() = default;
    explicit EndpointId(const Bytes& bytes) : bytes_(bytes) {}

    // The public key of a 32-byte Ed25519 seed. Throws system_error(Errc::invalidSecretKey).
    static EndpointId fromSecretKey(std::span<const std::uint8_t> secretKey);

    // Parses 64 hexadecimal digits (either letter case); nothing else is accepted.
    static std::optional<EndpointId> fromText(std::string_view text) noexcept;
    // As fromText, but throws system_error(Errc::invalidEndpointId) for a text that does not parse.
    static EndpointId parse(std::string_view text);

    std::string toText() const;
    const Bytes& bytes() const noexcept { return bytes_; }

    friend bool operator==(const EndpointId&, const EndpointId&) = default;

private:
    Bytes bytes_{};
};

} // namespace quictransport
