// Load on a real quorlin-relay process: memory per idle endpoint with 1,000 endpoints connected
// (plain WebSocket and TLS), the relay's memory while a receiver that has stopped reading is sent
// 2 x 24 MB, and the floods of RelayFloodBench.cpp. Prints figures; the memory of the relay process
// is its resident set.

#include "RelayLoadBench.hpp"
#include "QuorlinRelay/Protocol/RelayFrame.hpp"
#include "RelayTestClient.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so the relay starts with the bench's own environment.
extern char** environ;

using namespace quorlin::relay;
using namespace quorlin::relay::testing;
namespace fs = std::filesystem;

namespace {

// Clients held open together in idleEndpointsBench; each adds descriptors to this process, which
// is why main raises RLIMIT_NOFILE first.
constexpr int idleEndpoints = 1000;
// One round in stalledReceiverBench is 20,000 × 1,200 = 24,000,000 bytes, printed as 24 MB, and
// both rounds as 48 MB.
constexpr int floodDatagrams = 20'000; // of 1,200 bytes each: 24 MB
constexpr std::size_t floodSize = 1200;

} // namespace

namespace quorlin::relay::bench {

RelayProcess::RelayProcess(std::vector<std::string> extra) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    // The large rate, burst and connection limits keep the relay from throttling or refusing the
    // bench's own load.
    std::vector<std::string> arguments{QUORLIN_RELAY_EXECUTABLE,
                                       "--listen",
                                       "127.0.0.1:0",
                                       "--stun",
                                       "off",
                                       "--max-connections",
                                       "5000",
                                       "--rate",
                                       "4000000000",
                                       "--address-rate",
                                       "4000000000",
                                       "--receiver-rate",
                                       "4000000000",
                                       "--burst",
                                       "4000000000",
                                       "--idle-timeout",
                                       "600"};
    // Appended after the defaults so that, as the header says, a repeated option in `extra` takes
    // effect.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of `arguments`, which stays alive until posix_spawn has
    // returned.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the relay, standard output is the pipe's write end, standard error is discarded, and the
    // read end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start quorlin-relay");
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets fgets see end of file when the relay exits, instead of
    // blocking on a pipe this process still holds open.
    close(pipeFds[1]);
    // Kept open until the destructor, after the relay has been killed.
    output_ = fdopen(pipeFds[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, output_)) {
        const std::string text(line);
        // at + 6 skips " port "; stoi reads the leading digits, so a line ending in " port
        // 40123\n" gives 40123.
        const auto at = text.find(" port ");
        // With the default "--stun off", stunPort_ stays 0 unless `extra` turns STUN on and the
        // relay prints such a line.
        if (text.find("STUN on udp") != std::string::npos && at != std::string::npos)
            stunPort_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 6)));
        // The access-token line ends the scan, so a listening line only counts if it comes before
        // it.
        if (text.find("access token") != std::string::npos)
            break;
        if (text.find("listening on") != std::string::npos && at != std::string::npos)
            port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 6)));
    }
    // Zero here means no listening line came before the access-token line or the end of output.
    if (port_ == 0)
        throw std::runtime_error("quorlin-relay did not say its port");
}

// SIGKILL gives no orderly shutdown; waitpid reaps the child before the read end of the pipe is
// closed.
RelayProcess::~RelayProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::fclose(output_);
}

// Scans /proc/<pid>/status for a line starting with `field`; stol skips the whitespace and stops
// at " kB", so "VmRSS:\t 12345 kB" gives 12345. Returns -1 when no line matches.
long RelayProcess::statusKiB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return -1;
}

// Samples every 100 ms, at most 50 times (about 5 s), and stops once two samples in a row are
// equal and at least six sleeps have passed. A steady value therefore returns after 600 ms, and
// one that never steadies returns the last sample.
long RelayProcess::settledKiB() const {
    long last = residentKiB();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = residentKiB();
        if (now == last && i >= 5)
            break;
        last = now;
    }
    return last;
}

// The command name can hold spaces and parentheses, so the last ')' is found and ") " skipped. The
// tick sum is divided by the ticks per second; if fewer fields are read, the partial sum is
// returned.
double RelayProcess::cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// mkdtemp rewrites XXXXXX in place and creates the folder; openssl writes an unencrypted P-256 key
// and a self-signed certificate valid for one day, with its output discarded.
std::string makeCertificateFolder() {
    char pattern[] = "/tmp/quorlin-relay-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        (folder / "key.pem").string() + " -out " + (folder / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    return folder.string();
}

} // namespace quorlin::relay::bench

namespace {

using quorlin::relay::bench::RelayProcess;

// The clients stay in `clients` until the function returns, so the second settled reading sees all
// of them still connected. An 8,000 KiB rise, for example, prints 8.0 KiB per endpoint.
void idleEndpointsBench(const char* name, std::vector<std::string> extra,
                        const RelayTestClient::Options& options) {
    RelayProcess relay(std::move(extra));
    const long before = relay.settledKiB();
    std::vector<std::unique_ptr<RelayTestClient>> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < idleEndpoints; ++i) {
        clients.push_back(std::make_unique<RelayTestClient>(relay.port(), options));
        // The first two bytes hold i (low, then high), so every one of the 1,000 keys differs;
        // byte 2 is the same for all.
        Bytes key(32, 0);
        key[0] = static_cast<std::uint8_t>(i);
        key[1] = static_cast<std::uint8_t>(i >> 8);
        key[2] = 0x5a;
        clients.back()->authenticate(key);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const long after = relay.settledKiB();
    std::printf("%-5s %d idle endpoints: relay RSS %ld KiB -> %ld KiB, %.1f KiB per endpoint; "
                "connect + prove took %.2f s (%.2f ms each)\n",
                name, idleEndpoints, before, after, static_cast<double>(after - before) / idleEndpoints,
                took.count(), took.count() * 1000 / idleEndpoints);
}

// The receiver never reads; the two rounds show whether the relay's resident set keeps growing
// with what is sent to it.
void stalledReceiverBench() {
    RelayProcess relay({});
    RelayTestClient receiver(relay.port(), RelayTestClient::Options::withReceiveBuffer(4096));
    RelayTestClient sender(relay.port());
    receiver.authenticate(Bytes(32, 1));
    sender.authenticate(Bytes(32, 2));
    const auto to = endpointIdOf(1);
    const Bytes payload(floodSize, 0x42);
    const long before = relay.settledKiB();
    long rounds[2] = {0, 0};
    for (long& round : rounds) {
        for (int i = 0; i < floodDatagrams; ++i)
            sender.send(to, payload);
        round = relay.settledKiB();
    }
    std::printf(
        "stalled receiver: relay RSS %ld KiB before, %ld KiB after %d MB sent to it, %ld KiB after %d MB\n",
        before, rounds[0], floodDatagrams * static_cast<int>(floodSize) / 1'000'000, rounds[1],
        2 * floodDatagrams * static_cast<int>(floodSize) / 1'000'000);
}

} // namespace

// Raises the soft descriptor limit to the hard limit for the 1,000 clients in this process; the
// results of getrlimit and setrlimit are not checked. Each bench starts its own relay and kills it
// when the bench returns.
int main() {
    // Each client here holds a socket and an io_context's descriptors.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    idleEndpointsBench("ws", {}, {});
    const fs::path tls = quorlin::relay::bench::makeCertificateFolder();
    // The relay gets the certificate and key; the client is given the same cert.pem.
    idleEndpointsBench("wss",
                       {"--tls-cert", (tls / "cert.pem").string(), "--tls-key", (tls / "key.pem").string()},
                       RelayTestClient::Options::tls((tls / "cert.pem").string()));
    // Removed only after the wss bench has returned, when its relay has already been killed.
    fs::remove_all(tls);
    stalledReceiverBench();
    using namespace quorlin::relay::bench;
    clientHelloFloodBench();
    slotFloodBench();
    stalledReceiversBench();
    rateFloodBench();
    stunFloodBench();
    return 0;
}
