#pragma once

#include <stdexcept>
#include <string>

namespace quorlin {

// A failure of a cryptographic primitive (a key the library refuses, a failed key agreement,
// a seal that could not be made, a box that does not open). The text names the operation and,
// where OpenSSL gave one, its reason.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace quorlin
