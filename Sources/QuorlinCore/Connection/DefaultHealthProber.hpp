#pragma once

#include "QuorlinCore/Connection/HealthProber.hpp"

#include <chrono>

namespace quorlin {

// The TCP probe of the agent-health probes, with its usual time limit.
class DefaultHealthProber final : public HealthProber {
public:
    static constexpr std::chrono::milliseconds tcpTimeout{3000};

    boost::asio::awaitable<bool> probeTCP(std::uint16_t port) override;
};

} // namespace quorlin
