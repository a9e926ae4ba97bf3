#pragma once

#include "QuorlinCore/Connection/TunnelProcess.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorlin {

// Starts tunnel child processes.
class TunnelProcessSpawner {
public:
    // Called once when the child has exited, with the ended process, on any thread.
    using TerminationHandler = std::function<void(const std::shared_ptr<TunnelProcess>& process)>;

    virtual ~TunnelProcessSpawner() = default;

    // Starts `executableURL` with `arguments` (as they are, no shell) and returns the running
    // process; throws std::system_error when the program cannot be started.
    virtual std::shared_ptr<TunnelProcess> spawnTunnel(const std::filesystem::path& executableURL,
                                                       const std::vector<std::string>& arguments,
                                                       TerminationHandler terminationHandler) = 0;
};

} // namespace quorlin
