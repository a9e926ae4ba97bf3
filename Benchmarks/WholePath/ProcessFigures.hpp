#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin::bench {

// Figures of running processes, read from /proc. A process that has gone counts nothing.
struct ProcessFigures {
    // User plus system CPU time of the processes (all their threads), in seconds.
    static double cpuSeconds(const std::vector<pid_t>& processes);
    // Voluntary context switches of every thread of the processes: how often they went to sleep,
    // that is, how often something woke them.
    static std::int64_t voluntarySwitches(const std::vector<pid_t>& processes);
    // Resident and proportional set sizes, in KiB, summed.
    static std::int64_t residentKiB(const std::vector<pid_t>& processes);
    static std::int64_t proportionalKiB(const std::vector<pid_t>& processes);
    // Open file descriptors of one process.
    static int openFiles(pid_t process);
    // The program name (comm) of a process, empty when it is gone.
    static std::string name(pid_t process);
    // The children of `parent` and theirs.
    static std::vector<pid_t> descendants(pid_t parent);
    // "load average: 1-min 5-min 15-min, running/total".
    static std::string machineLoad();
};

} // namespace quorlin::bench
