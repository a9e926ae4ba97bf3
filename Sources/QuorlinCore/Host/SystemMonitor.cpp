/*
 * Samples the host's load averages, time since boot, memory and listening TCP ports, and turns
 * them into one SystemStats. `sample` gathers raw Readings from the boot clock, getloadavg and
 * files under /proc. It then hands them to `assemble`, which applies the conversion and fallback
 * rules. The text parsers share three helpers: line splitting that skips empty lines, space
 * splitting that collapses runs of spaces, and number parsing that must consume the whole string.
 * A reading that cannot be taken shows up as zero, an empty list or an unset flag in the result,
 * never as an error.
 */
#include "QuorlinCore/Host/SystemMonitor.hpp"

#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

namespace quorlin::SystemMonitor {
namespace {

// Decimal gigabytes: 16,707,000,000 bytes become 16.707 GB.
constexpr double kBytesPerGB = 1e9;
constexpr std::uint64_t kBytesPerMeminfoUnit = 1024; // /proc/meminfo counts in kB of 1024 bytes
// The kernel's socket-table state of a listening socket (TCP_LISTEN, written in hex).
constexpr std::string_view kListenState = "0A";

// The whole content of a file, or none when it cannot be opened or read.
std::optional<std::string> readFile(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::string content;
    char buffer[16384];
    // The loop ends only on a zero-length read; a read interrupted by a signal is retried rather
    // than dropping what was read so far.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return content;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

// Calls `each` with every non-empty line of `text`.
template <class Each> void forEachLine(std::string_view text, Each each) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (!line.empty())
            each(line);
        // A last line without a trailing newline is still passed to `each` before the loop ends.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// The pieces of `line` between spaces; a run of spaces separates like one.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < line.size()) {
        const auto end = line.find(' ', start);
        // When no space is left, `end` is npos, so `end - start` wraps and substr takes the rest
        // of the line.
        const auto piece = line.substr(start, end - start);
        if (!piece.empty())
            pieces.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return pieces;
}

// `text` read whole as a number in `base`; none when any of it is not part of the number.
template <class Number> std::optional<Number> readNumber(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Comparing `end` rejects trailing text such as "12kB"; from_chars also refuses a leading '+'
    // or space, so " 12" yields none.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::vector<std::int64_t>> listeningPorts() {
    const auto ipv4 = readFile("/proc/net/tcp");
    // Absent when the kernel runs without IPv6.
    const auto ipv6 = readFile("/proc/net/tcp6");
    // Only both tables missing counts as unreadable; one readable table, such as IPv4 alone, still
    // gives a list.
    if (!ipv4 && !ipv6)
        return std::nullopt;
    // The set merges a port listened on over both IPv4 and IPv6 and yields it in ascending order.
    std::set<std::int64_t> ports;
    for (const auto* table : {&ipv4, &ipv6}) {
        if (*table) {
            const auto found = parseProcNetTcp(**table);
            ports.insert(found.begin(), found.end());
        }
    }
    return std::vector<std::int64_t>(ports.begin(), ports.end());
}

double secondsSinceBoot() {
    timespec now{};
    // CLOCK_BOOTTIME includes time spent suspended; a failed read gives an uptime of 0.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

SystemStats sample() {
    Readings readings;
    ::getloadavg(readings.loadAverages.data(), static_cast<int>(readings.loadAverages.size()));
    readings.uptimeSeconds = secondsSinceBoot();
    if (const auto meminfo = readFile("/proc/meminfo"))
        readings.memory = parseMeminfo(*meminfo);
    readings.listeningPorts = listeningPorts();
    return assemble(readings);
}

SystemStats assemble(const Readings& readings) {
    // A reading outside what a whole number of seconds holds would make the conversion undefined.
    const double uptime = readings.uptimeSeconds;
    // 9.2e18 lies just below the int64 maximum of about 9.223e18, so the cast cannot overflow;
    // NaN, infinity or a negative value give 0.
    const bool uptimeFits = std::isfinite(uptime) && uptime >= 0 && uptime < 9.2e18;
    const auto& memory = readings.memory;
    // When memory is not measured, active and free read 0, but totalGB still carries what MemTotal
    // alone gave; absent ports become an empty list with the flag false.
    return SystemStats{
        readings.loadAverages[0],
        readings.loadAverages[1],
        readings.loadAverages[2],
        uptimeFits ? static_cast<std::int64_t>(uptime) : 0,
        memory.measured ? memory.activeGB : 0,
        memory.measured ? memory.freeGB : 0,
        memory.totalGB,
        readings.listeningPorts.value_or(std::vector<std::int64_t>{}),
        memory.measured,
        readings.listeningPorts.has_value(),
    };
}

MemoryReading parseMeminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available, free;
    forEachLine(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const auto name = line.substr(0, colon);
        // Other meminfo lines are ignored; when a name appears twice, its last valid line wins.
        auto* target = name == "MemTotal"       ? &total
                       : name == "MemAvailable" ? &available
                       : name == "MemFree"      ? &free
                                                : nullptr;
        if (target == nullptr)
            return;
        const auto pieces = fields(line.substr(colon + 1));
        // Expects exactly "<number> kB" after the colon: "MemTotal:  16000000 kB" gives the pieces
        // "16000000" and "kB".
        if (pieces.size() != 2 || pieces[1] != "kB")
            return;
        const auto kilobytes = readNumber<std::uint64_t>(pieces[0]);
        // The bound keeps the multiplication by 1024 from wrapping; a larger value leaves the
        // field unset.
        if (kilobytes && *kilobytes <= UINT64_MAX / kBytesPerMeminfoUnit)
            *target = *kilobytes * kBytesPerMeminfoUnit;
    });
    MemoryReading reading;
    if (total)
        reading.totalGB = static_cast<double>(*total) / kBytesPerGB;
    if (total && available && free) {
        // What the kernel could not hand out without reclaiming: the counterpart of active plus
        // wired pages.
        const std::uint64_t inUse = *total > *available ? *total - *available : 0;
        reading.activeGB = static_cast<double>(inUse) / kBytesPerGB;
        reading.freeGB = static_cast<double>(*free) / kBytesPerGB;
        reading.measured = true;
    }
    return reading;
}

std::vector<std::int64_t> parseProcNetTcp(std::string_view table) {
    std::set<std::int64_t> ports;
    forEachLine(table, [&](std::string_view line) {
        // "sl local_address rem_address st ...": the heading's "st" never equals the state.
        const auto pieces = fields(line);
        // A row such as "0: 00000000:1F90 00000000:0000 0A ..." splits into "0:", the local
        // address, the remote address and the state "0A".
        if (pieces.size() < 4 || pieces[3] != kListenState)
            return;
        const auto local = pieces[1];
        // The port follows the last colon and is hexadecimal: "1F90" is 8080.
        const auto colon = local.rfind(':');
        if (colon == std::string_view::npos)
            return;
        const auto port = readNumber<std::uint32_t>(local.substr(colon + 1), 16);
        if (port && *port <= 65535)
            ports.insert(*port);
    });
    return {ports.begin(), ports.end()};
}

std::vector<std::int64_t> parseListeningPorts(std::string_view table) {
    std::set<std::int64_t> ports;
    forEachLine(table, [&](std::string_view line) {
        const auto pieces = fields(line);
        // Rows such as "tcp4 0 0 *.22 *.* LISTEN" need at least six fields with "LISTEN" last; the
        // fourth is the local address, and its port follows the last dot, here 22. A port written
        // as "*" fails readNumber and is skipped.
        if (pieces.size() < 6 || pieces.back() != "LISTEN")
            return;
        const auto local = pieces[3];
        const auto dot = local.rfind('.');
        if (dot == std::string_view::npos)
            return;
        if (const auto port = readNumber<std::int64_t>(local.substr(dot + 1)))
            ports.insert(*port);
    });
    return {ports.begin(), ports.end()};
}

} // namespace quorlin::SystemMonitor
