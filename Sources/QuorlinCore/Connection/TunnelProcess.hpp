#pragma once

#include <cstdint>

namespace quorlin {

// One running tunnel child process, as the tunnel keeper sees it. Reference object: shared by
// whoever holds it (the keeper, a delayed signal); may be used from any thread. The keeper
// counts on the release of the last reference to a child that still runs to kill it.
class TunnelProcess {
public:
    virtual ~TunnelProcess() = default;

    // True from launch until the child has exited.
    virtual bool isRunning() const = 0;

    // Once the child has exited: its exit code, or the number of the signal that ended it.
    virtual std::int32_t terminationStatus() const = 0;

    // Asks the child to end (SIGTERM).
    virtual void terminate() = 0;

    // Sends the child SIGINT.
    virtual void interrupt() = 0;
};

} // namespace quorlin
