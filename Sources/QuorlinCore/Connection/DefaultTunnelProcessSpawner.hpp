#pragma once

#include "QuorlinCore/Connection/TunnelProcessSpawner.hpp"

namespace quorlin {

// Starts tunnel processes with posix_spawn. The child inherits the host's environment and
// folder; its standard input, output and error are /dev/null: nothing would read its
// diagnostics, and a pipe that nobody reads would fill up and freeze a long-lived tunnel in the
// middle of a write. It inherits no other descriptor and starts with default signal handling.
//
// Each process is reaped by a thread of its own, which calls the termination handler. A process
// whose last reference goes while its child still runs kills the child (SIGKILL) and reaps it:
// no child outlives the object that stands for it.
class DefaultTunnelProcessSpawner final : public TunnelProcessSpawner {
public:
    std::shared_ptr<TunnelProcess> spawnTunnel(const std::filesystem::path& executableURL,
                                               const std::vector<std::string>& arguments,
                                               TerminationHandler terminationHandler) override;
};

} // namespace quorlin
