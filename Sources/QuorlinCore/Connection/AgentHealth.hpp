#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace quorlin {

// Liveness probes of a service behind a forwarded port. Both run on the calling task's
// executor, never throw, and share nothing, so callers may run several at once.
class AgentHealth {
public:
    AgentHealth() = delete;

    // GET of `baseURL` (an http URL), reading only the answer's header, all within `timeout`;
    // redirects are not followed and no proxy is used. True for a status from 200 to 499; false
    // for any other status, an answer that is no HTTP, an unusable URL, or any failure.
    static boost::asio::awaitable<bool> probeHTTP(std::string baseURL, std::chrono::milliseconds timeout);

    // True when 127.0.0.1:`port` accepts a TCP connection within `timeout`; the connection is
    // closed at once. Completes exactly once, whichever of connection, refusal and deadline
    // comes first.
    static boost::asio::awaitable<bool> probeTCP(std::uint16_t port, std::chrono::milliseconds timeout);
};

} // namespace quorlin
