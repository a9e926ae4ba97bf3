/*
 * Reads figures of running Linux processes straight from /proc text files and sums them over a
 * list of pids. Every reader goes through readAll, which yields an empty string for a file that
 * cannot be read, so a process that has exited adds nothing instead of failing. Status-style files
 * are parsed by field, which takes the first number after a "Name:" label. The stat, fd, task and
 * children entries are parsed in place by each method.
 */
#include "ProcessFigures.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorlin::bench {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of a "Name:   value kB" line of a status-like file, 0 when absent.
std::int64_t field(const std::string& text, const std::string& name) {
    // Searching for "\n" + name + ":" keeps a label from matching inside another line. The only
    // label without a newline before it is one at the very start of the text, which the rfind(…,
    // 0) check accepts.
    const auto at = text.find("\n" + name + ":");
    const auto start =
        at == std::string::npos ? (text.rfind(name + ":", 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (start == std::string::npos)
        return 0;
    // Skips the label and its colon; atoll then skips the spaces and stops at the unit, so
    // "VmRSS:\t  1234 kB" yields 1234.
    return std::atoll(text.c_str() + start + name.size() + 1);
}

} // namespace

double ProcessFigures::cpuSeconds(const std::vector<pid_t>& processes) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto pid : processes) {
        const auto stat = readAll("/proc/" + std::to_string(pid) + "/stat");
        // The command name in parentheses may itself hold spaces or ')', so parsing starts after
        // the last ')'; skipping ") " lands on field 3.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string skip;
        // Fields 3 to 13, then utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i)
            rest >> skip;
        long long user = 0, system = 0;
        rest >> user >> system;
        // Ticks are converted with the clock-tick rate, e.g. 250 ticks at 100 per second give 2.5
        // s.
        total += static_cast<double>(user + system) / ticks;
    }
    return total;
}

std::int64_t ProcessFigures::voluntarySwitches(const std::vector<pid_t>& processes) {
    std::int64_t total = 0;
    for (const auto pid : processes) {
        std::error_code error;
        // Each thread's own status is counted. For a process that is gone, the error overload sets
        // error and the loop runs zero times.
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
            total += field(readAll(task.path() / "status"), "voluntary_ctxt_switches");
    }
    return total;
}

std::int64_t ProcessFigures::residentKiB(const std::vector<pid_t>& processes) {
    std::int64_t total = 0;
    for (const auto pid : processes)
        total += field(readAll("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
    return total;
}

std::int64_t ProcessFigures::proportionalKiB(const std::vector<pid_t>& processes) {
    std::int64_t total = 0;
    for (const auto pid : processes)
        total += field(readAll("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss");
    return total;
}

int ProcessFigures::openFiles(pid_t process) {
    std::error_code error;
    int count = 0;
    // Each entry of the fd directory is one open descriptor; any error, a gone process included,
    // stops the count where it is.
    for (fs::directory_iterator it("/proc/" + std::to_string(process) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

std::string ProcessFigures::name(pid_t process) {
    auto text = readAll("/proc/" + std::to_string(process) + "/comm");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<pid_t> ProcessFigures::descendants(pid_t parent) {
    std::vector<pid_t> found;
    std::vector<pid_t> pending{parent};
    // Depth-first walk: each thread's children file lists the pids it started, and each one found
    // is queued so its own children are read too.
    while (!pending.empty()) {
        const auto pid = pending.back();
        pending.pop_back();
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::istringstream children(readAll(task.path() / "children"));
            pid_t child = 0;
            while (children >> child) {
                found.push_back(child);
                pending.push_back(child);
            }
        }
    }
    return found;
}

std::string ProcessFigures::machineLoad() {
    // The fourth field of loadavg is already "runnable/total", e.g. "2/345".
    std::istringstream load(readAll("/proc/loadavg"));
    std::string one, five, fifteen, running;
    load >> one >> five >> fifteen >> running;
    return "load average " + one + " " + five + " " + fifteen + ", runnable/total tasks " + running;
}

} // namespace quorlin::bench
