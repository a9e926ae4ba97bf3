#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorlin {

// A keychain write or delete that failed, with the keychain's status (see KeychainStatus.hpp).
class KeychainBackingError : public std::runtime_error {
public:
    enum class Case { unhandled };

    // `detail` says in words what the keyring answered; it never holds secret bytes.
    explicit KeychainBackingError(std::int32_t status, const std::string& detail = {});

    Case which() const { return Case::unhandled; }
    std::int32_t status() const { return status_; }
    bool operator==(const KeychainBackingError& other) const { return status_ == other.status_; }

private:
    std::int32_t status_;
};

} // namespace quorlin
