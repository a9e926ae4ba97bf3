#pragma once

#include <exception>

namespace quorlin {

// Why a transport session could not take a message.
class TransportError : public std::exception {
public:
    enum class Case {
        notConnected, // no stream to write to
        encodeFailed, // a pairing answer was asked for with a message of another kind
        sendFailed,   // for callers of the interface; the sessions here never raise it
    };

    explicit TransportError(Case which) : case_(which) {}

    Case which() const { return case_; }
    bool operator==(const TransportError& other) const { return case_ == other.case_; }

    const char* what() const noexcept override;

private:
    Case case_;
};

} // namespace quorlin
