#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quorlin {

// Why the endpoint's secret key could not be had.
class IrohIdentityError : public std::exception {
public:
    enum class Case {
        keychain,          // the keychain refused the read or the add; `status()` says how
        storedKeyUnusable, // an item exists but does not hold exactly 32 bytes
    };

    static IrohIdentityError keychain(std::int32_t status) {
        return IrohIdentityError(Case::keychain, status);
    }
    static IrohIdentityError storedKeyUnusable() { return IrohIdentityError(Case::storedKeyUnusable, 0); }

    Case which() const { return case_; }
    // The keychain status of `keychain` (KeychainStatus.hpp); 0 for `storedKeyUnusable`.
    std::int32_t status() const { return status_; }
    bool operator==(const IrohIdentityError& other) const {
        return case_ == other.case_ && status_ == other.status_;
    }

    const char* what() const noexcept override { return text_.c_str(); }

private:
    IrohIdentityError(Case which, std::int32_t status);

    Case case_;
    std::int32_t status_;
    std::string text_;
};

} // namespace quorlin
