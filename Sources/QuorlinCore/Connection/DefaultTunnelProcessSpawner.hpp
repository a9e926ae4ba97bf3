#pragma once

#include "QuorlinCore/Connection/TunnelProcessSpawner.hpp"

namespace quorlin {

// Starts tunnel processes with posix_spawn. The child inherits the host's environment and
// folder; its standard input, output and error are /dev/null: nothing would read its
// diagnostics, and a pipe that nobody reads would fill up and freeze a long-lived tunnel in the
// middle of a write. It inherits no other descriptor and starts with default signal handling.
//
// A tunnel never outlives the host: the child gets SIGTERM when the host dies, however it dies
// (SIGKILL and crashes included), so that no leftover `ssh` keeps its local port and makes every
// later tunnel on that port fail. The program therefore runs under `/usr/bin/setpriv
// --pdeathsig` (util-linux) and a short shell step that refuses to go on when the host died
// before the signal was armed. That signal follows the thread that started the child, not the
// process, so each child is started by the thread that then reaps it and ends only after it.
//
// The reaping thread calls the termination handler. A process whose last reference goes while
// its child still runs kills the child (SIGKILL) and reaps it: no child outlives the object
// that stands for it.
class DefaultTunnelProcessSpawner final : public TunnelProcessSpawner {
public:
    std::shared_ptr<TunnelProcess> spawnTunnel(const std::filesystem::path& executableURL,
                                               const std::vector<std::string>& arguments,
                                               TerminationHandler terminationHandler) override;
};

} // namespace quorlin
