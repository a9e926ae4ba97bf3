#pragma once

#include <exception>

namespace quorlin {

// Why pairing text could not be read or a frame could not be sealed or opened.
class PairingError : public std::exception {
public:
    enum class Case {
        invalidQR, // no pairing prefix, or no Base64 text that decodes; also a retry without a stored pairing
        sealFailed, // a message that must be sealed was to go plain
        openFailed, // an empty frame, an unknown flag byte, or a sealed frame without a cipher
        tampered,   // a sealed payload that does not open
    };

    explicit PairingError(Case which) : case_(which) {}

    Case which() const { return case_; }
    bool operator==(const PairingError& other) const { return case_ == other.case_; }

    const char* what() const noexcept override;

private:
    Case case_;
};

} // namespace quorlin
