/*
 * Tests the host's system monitor: its text parsers for netstat-style listener tables, kernel TCP
 * tables and meminfo, the step that assembles parsed readings into the statistics sent to a
 * client, and one live sample. The parsers are fed fixed text and checked case by case through a
 * shared table of named cases. The live test opens real listening sockets first, so that a sample
 * taken afterwards must list their ports.
 */
#include "QuorlinCore/Host/SystemMonitor.hpp"

#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace quorlin {
namespace {

using Ports = std::vector<std::int64_t>;

// One parser case: its name labels failures, and `expected` is the port list the parser must
// return, ascending and without duplicates.
struct TableCase {
    const char* name;
    std::string table;
    Ports expected;
};

// The port is the piece after the last dot of the local address, so "127.0.0.1.8080" gives 8080.
// Only rows whose state is exactly LISTEN count, and trailing spaces after it are allowed.
TEST(SystemMonitorNetstat, ReadsTheDistinctListeningPortsOfATable) {
    const std::string heading =
        "Active Internet connections (including servers)\n"
        "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)\n";
    // Case three lists port 22 twice, on tcp6 and tcp4, and 8080 first, yet the expected list is
    // {22, 5000, 8080}. The parser both removes duplicates and sorts.
    const TableCase cases[] = {
        {"a listening ssh server",
         "tcp4       0      0  *.22                   *.*                    LISTEN\n",
         {22}},
        {"headings and other states",
         heading + "tcp4       0      0  10.0.0.5.52100         17.57.146.10.443       ESTABLISHED\n"
                   "tcp4       0      0  10.0.0.5.52101         17.57.146.10.443       TIME_WAIT\n",
         {}},
        {"the same port on IPv4 and IPv6, in ascending order",
         heading + "tcp4       0      0  127.0.0.1.8080         *.*                    LISTEN     \n"
                   "tcp6       0      0  *.22                   *.*                    LISTEN\n"
                   "tcp46      0      0  *.5000                 *.*                    LISTEN\n"
                   "tcp4       0      0  *.22                   *.*                    LISTEN\n",
         {22, 5000, 8080}},
        {"addresses without a port number",
         "tcp4       0      0  *                      *.*                    LISTEN\n"
         "tcp4       0      0  *.http                 *.*                    LISTEN\n"
         "tcp4       0      0  *.80x                  *.*                    LISTEN\n",
         {}},
        {"too few pieces", "tcp4 0 *.99 *.* LISTEN\n", {}},
        {"a state that only ends in LISTEN", "tcp4       0      0  *.23      *.*      NOLISTEN\n", {}},
        {"empty", "", {}},
    };
    // Each case runs even after an earlier one fails; the trace names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SystemMonitor::parseListeningPorts(c.table), c.expected);
    }
}

// The local port is the hex after the colon. Rows 0 and 1 are in state 0A and give 1F90 = 8080 and
// 0016 = 22. Row 2, in state 01, also has port 22 but is left out, so {22, 8080} follows.
TEST(SystemMonitorProcNet, ReadsTheDistinctListeningPortsOfAKernelTable) {
    const std::string ipv4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 31 1 0 "
        "100 0 "
        "0 10 0\n"
        "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 20 1 0 "
        "100 0 "
        "0 10 0\n"
        "   2: 0F02000A:0016 0202000A:C350 01 00000000:00000000 02:000A7E1E 00000000     0        0 45 2 0 "
        "20 4 "
        "30 10 -1\n";
    // FFFF reads as 65535, the largest port; the expectation shows it is kept.
    const std::string ipv6 = "  sl  local_address                         remote_address                     "
                             "   st tx_queue rx_queue\n"
                             "   0: 00000000000000000000000000000000:0016 "
                             "00000000000000000000000000000000:0000 0A 00000000:00000000\n"
                             "   1: 00000000000000000000000001000000:FFFF "
                             "00000000000000000000000000000000:0000 0A 00000000:00000000\n";
    // Case three rejects a non-hex port, a missing colon, five hex digits (0x10000 = 65536) and an
    // empty port. A row without a state piece is dropped as too short.
    const TableCase cases[] = {
        {"IPv4 listeners, an established connection left out", ipv4, {22, 8080}},
        {"IPv6 listeners, the highest port included", ipv6, {22, 65535}},
        {"ports that do not read",
         "   0: 0100007F:ZZ90 00000000:0000 0A 0\n"
         "   1: 0100007F 00000000:0000 0A 0\n"
         "   2: 0100007F:10000 00000000:0000 0A 0\n"
         "   3: 0100007F: 00000000:0000 0A 0\n",
         {}},
        {"too few pieces", "   0: 0100007F:1F90 00000000:0000\n", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SystemMonitor::parseProcNetTcp(c.table), c.expected);
    }
}

// Figures are in kB and are turned into decimal gigabytes as kB × 1024 / 1e9. The active figure is
// MemTotal minus MemAvailable, not the Active line.
TEST(SystemMonitorMemory, ReadsMemoryInDecimalGigabytesFromMeminfo) {
    const auto reading = SystemMonitor::parseMeminfo("MemTotal:       16318460 kB\n"
                                                     "MemFree:         1234567 kB\n"
                                                     "MemAvailable:    8000000 kB\n"
                                                     "Buffers:          345678 kB\n"
                                                     "Active:          5000000 kB\n"
                                                     "HugePages_Total:       0\n");
    EXPECT_TRUE(reading.measured);
    EXPECT_DOUBLE_EQ(reading.totalGB, 16318460.0 * 1024 / 1e9);
    EXPECT_DOUBLE_EQ(reading.activeGB, (16318460.0 - 8000000.0) * 1024 / 1e9);
    EXPECT_DOUBLE_EQ(reading.freeGB, 1234567.0 * 1024 / 1e9);
}

// A reading is {activeGB, freeGB, totalGB, measured}. The total survives on its own when it reads,
// but `measured` needs both MemFree and MemAvailable.
TEST(SystemMonitorMemory, LeavesWhatCannotBeReadAtZero) {
    struct Case {
        const char* name;
        const char* text;
        SystemMonitor::MemoryReading expected;
    };
    // A total without its kB unit does not read: case four gets 0, not 2.048. When more is
    // available than installed, the active figure stops at 0 rather than going negative: 1.0 − 1.2
    // gives 0.
    const Case cases[] = {
        {"no available figure: total only",
         "MemTotal: 2000000 kB\nMemFree: 1000000 kB\n",
         {0, 0, 2.048, false}},
        {"no total", "MemFree: 1000000 kB\nMemAvailable: 1500000 kB\n", {0, 0, 0, false}},
        {"a figure that does not read",
         "MemTotal: 2000000 kB\nMemFree: lots kB\nMemAvailable: 1 kB\n",
         {0, 0, 2.048, false}},
        {"a figure without its unit",
         "MemTotal: 2000000\nMemFree: 1 kB\nMemAvailable: 1 kB\n",
         {0, 0, 0, false}},
        {"more available than installed",
         "MemTotal: 1000000 kB\nMemFree: 1000000 kB\nMemAvailable: 1200000 kB\n",
         {0, 1.024, 1.024, true}},
        {"empty", "", {0, 0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reading = SystemMonitor::parseMeminfo(c.text);
        EXPECT_EQ(reading.measured, c.expected.measured);
        EXPECT_DOUBLE_EQ(reading.totalGB, c.expected.totalGB);
        EXPECT_DOUBLE_EQ(reading.activeGB, c.expected.activeGB);
        EXPECT_DOUBLE_EQ(reading.freeGB, c.expected.freeGB);
    }
}

// Uptime is truncated, not rounded, so 3599.9 becomes 3599 seconds. The memory figures and the
// port list pass through unchanged, and both availability flags are set.
TEST(SystemMonitorAssembly, BuildsTheStatisticsFromTheReadings) {
    SystemMonitor::Readings readings;
    readings.loadAverages = {1.5, 0.75, 0.25};
    readings.uptimeSeconds = 3599.9;
    readings.memory = {8.5, 1.25, 16.75, true};
    readings.listeningPorts = Ports{22, 8080};

    EXPECT_EQ(SystemMonitor::assemble(readings),
              (SystemStats{1.5, 0.75, 0.25, 3599, 8.5, 1.25, 16.75, {22, 8080}, true, true}));
}

// Unset load averages stay 0 and 0.4 s of uptime truncates to 0. Absent ports become an empty list
// with their flag false.
TEST(SystemMonitorAssembly, FlagsFiguresThatCouldNotBeRead) {
    SystemMonitor::Readings readings;
    readings.uptimeSeconds = 0.4;
    // Stray figures of an unmeasured reading never reach the client.
    readings.memory = {3.0, 2.0, 16.0, false};
    readings.listeningPorts = std::nullopt;

    EXPECT_EQ(SystemMonitor::assemble(readings), (SystemStats{0, 0, 0, 0, 0, 0, 16.0, {}, false, false}));
}

// A socket listening on the loopback address at a port the kernel picks; invalid when the address
// family is not available here.
struct Listener {
    UniqueFd socket;
    std::int64_t port = 0;
};

// Returns a listener whose socket is invalid when socket creation, bind, listen or getsockname
// fails. Callers check `socket.valid()` before using the port.
Listener listenOnLoopback(int family) {
    Listener listener;
    listener.socket.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.socket.valid())
        return listener;
    // Zeroing the storage leaves the port at 0, which makes bind take any free port the kernel
    // chooses.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    }
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    // getsockname overwrites `address` with the bound address, including the chosen port, and
    // updates `length`.
    if (::bind(listener.socket.get(), raw, length) != 0 || ::listen(listener.socket.get(), 1) != 0 ||
        ::getsockname(listener.socket.get(), raw, &length) != 0) {
        // Closing the socket on failure marks the whole listener as unusable.
        listener.socket.reset();
        return listener;
    }
    // The port is read from the family's own structure and converted from network byte order.
    listener.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return listener;
}

bool contains(const Ports& ports, std::int64_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Both sockets stay open for the whole test, so the sample is taken while they are listening.
TEST(SystemMonitorSample, ListsASocketThisProcessListensOn) {
    const auto ipv4 = listenOnLoopback(AF_INET);
    ASSERT_TRUE(ipv4.socket.valid());
    // IPv6 loopback may be missing on the machine, so this listener is only checked if it opened.
    const auto ipv6 = listenOnLoopback(AF_INET6);

    const auto stats = SystemMonitor::sample();
    EXPECT_TRUE(stats.listeningPortsAvailable);
    EXPECT_TRUE(contains(stats.listeningPorts, ipv4.port)) << ipv4.port;
    if (ipv6.socket.valid()) {
        EXPECT_TRUE(contains(stats.listeningPorts, ipv6.port)) << ipv6.port;
    }
    // The live list must keep the same ascending, duplicate-free form that the parser tests
    // expect.
    EXPECT_TRUE(std::is_sorted(stats.listeningPorts.begin(), stats.listeningPorts.end()));
    EXPECT_EQ(std::adjacent_find(stats.listeningPorts.begin(), stats.listeningPorts.end()),
              stats.listeningPorts.end());

    EXPECT_TRUE(stats.memoryAvailable);
    EXPECT_GT(stats.memoryTotalGB, 0);
    // Active and free memory can never exceed the total in a real sample.
    EXPECT_LE(stats.memoryActiveGB, stats.memoryTotalGB);
    EXPECT_LE(stats.memoryFreeGB, stats.memoryTotalGB);
    EXPECT_GT(stats.uptimeSeconds, 0);
    EXPECT_GE(stats.loadAverage1, 0);
}

} // namespace
} // namespace quorlin
