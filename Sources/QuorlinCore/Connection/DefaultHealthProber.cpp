#include "QuorlinCore/Connection/DefaultHealthProber.hpp"

#include "QuorlinCore/Connection/AgentHealth.hpp"

namespace quorlin {

boost::asio::awaitable<bool> DefaultHealthProber::probeTCP(std::uint16_t port) {
    co_return co_await AgentHealth::probeTCP(port, tcpTimeout);
}

} // namespace quorlin
