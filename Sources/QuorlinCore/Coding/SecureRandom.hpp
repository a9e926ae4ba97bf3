#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"

#include <stdexcept>

namespace quorlin {

// Raised when no secure random source answers. There is no weak fallback: keys and
// nonces are never drawn from anything but the kernel's or OpenSSL's generator.
class SecureRandomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace secureRandom {

// Fills `out` from getrandom(2), else from OpenSSL's RAND_bytes; throws SecureRandomError otherwise.
void fill(std::span<std::uint8_t> out);

Bytes bytes(std::size_t count);

} // namespace secureRandom
} // namespace quorlin
