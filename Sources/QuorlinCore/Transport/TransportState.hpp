#pragma once

#include <string>

namespace quorlin {

// What a transport session last published about its connection.
class TransportState {
public:
    enum class Case {
        failed,       // the session gave up; failureText() is the user-facing text
        disconnected, // no stream is open: new, stopped, or the last stream closed
        connecting,   // started, or the client dials or waits to dial again
        connected,    // at least one stream is registered
    };

    static TransportState failed(std::string text) { return TransportState(Case::failed, std::move(text)); }
    static TransportState disconnected() { return TransportState(Case::disconnected); }
    static TransportState connecting() { return TransportState(Case::connecting); }
    static TransportState connected() { return TransportState(Case::connected); }

    Case which() const { return case_; }
    // The failure text of `failed`; empty for the other cases.
    const std::string& failureText() const { return text_; }

    // Same case, and for `failed` the same text.
    bool operator==(const TransportState&) const = default;

private:
    explicit TransportState(Case which, std::string text = {}) : case_(which), text_(std::move(text)) {}

    Case case_;
    std::string text_;
};

} // namespace quorlin
