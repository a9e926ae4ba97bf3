#pragma once

#include <cstdint>
#include <string>

namespace quorlin::bench {

// The local ceiling: a program run in a plain pseudo-terminal whose master the bench reads in a
// loop, with no session, network or client in between.
struct LocalPty {
    struct Run {
        std::int64_t bytes = 0;
        double seconds = 0;
    };
    // Runs `command` with /bin/sh -c in a new pty and reads everything it prints.
    static Run readAll(const std::string& command);
};

} // namespace quorlin::bench
