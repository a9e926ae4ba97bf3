#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace quorlin {

// The liveness probe that the tunnel keeper runs when a tunnel's HTTP probe got no answer.
class HealthProber {
public:
    virtual ~HealthProber() = default;

    // True when 127.0.0.1:`port` accepts a TCP connection. Never throws; runs on the calling
    // task's executor.
    virtual boost::asio::awaitable<bool> probeTCP(std::uint16_t port) = 0;
};

} // namespace quorlin
