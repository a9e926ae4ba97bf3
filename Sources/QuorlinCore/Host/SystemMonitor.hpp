#pragma once

#include "QuorlinCore/Messages/SystemStats.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// One sample of this computer's health: load, uptime, memory and listening TCP ports. Nothing is
// kept between samples; what cannot be measured is reported as zero or empty, with a flag.
namespace quorlin::SystemMonitor {

// Memory figures in units of 10^9 bytes.
struct MemoryReading {
    double activeGB = 0;
    double freeGB = 0;
    // 0 when the installed memory cannot be read, independent of `measured`.
    double totalGB = 0;
    // Whether the figures of memory in use and free could be read; both are 0 when not.
    bool measured = false;

    bool operator==(const MemoryReading&) const = default;
};

// What one sample read from the system, before it becomes a SystemStats.
struct Readings {
    // Over 1, 5 and 15 minutes; zeros when they cannot be read.
    std::array<double, 3> loadAverages{};
    // Since boot, with the fraction.
    double uptimeSeconds = 0;
    MemoryReading memory;
    // Ascending and distinct; none when the socket tables cannot be read.
    std::optional<std::vector<std::int64_t>> listeningPorts;
};

// Takes a sample now. Blocks briefly for reads of the kernel's tables; call it from background
// work, never on the main executor.
SystemStats sample();

// Turns the readings of one sample into the statistics sent to the client.
SystemStats assemble(const Readings& readings);

// Memory in use (MemTotal - MemAvailable), free (MemFree) and installed (MemTotal) from the text
// of /proc/meminfo.
MemoryReading parseMeminfo(std::string_view text);

// The distinct TCP ports in the listening state of one kernel socket table (the text of
// /proc/net/tcp or /proc/net/tcp6), ascending.
std::vector<std::int64_t> parseProcNetTcp(std::string_view table);

// The distinct TCP ports in the listening state of a BSD `netstat -an -p tcp` table (a local
// address such as "*.22" or "127.0.0.1.8080"), ascending.
std::vector<std::int64_t> parseListeningPorts(std::string_view table);

} // namespace quorlin::SystemMonitor
