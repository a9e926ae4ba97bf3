#pragma once

// A real quorlin-relay process for the relay's load benches, and the floods run against it.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorlin::relay::bench {

class RelayProcess {
public:
    // quorlin-relay on 127.0.0.1 with a free port, no STUN, generous limits, and `extra` options
    // after them (a later option wins).
    explicit RelayProcess(std::vector<std::string> extra);
    ~RelayProcess();

    std::uint16_t port() const { return port_; }
    std::uint16_t stunPort() const { return stunPort_; }
    pid_t pid() const { return pid_; }

    // Resident set and its peak (high-water mark) so far, in KiB.
    long residentKiB() const { return statusKiB("VmRSS:"); }
    long peakKiB() const { return statusKiB("VmHWM:"); }
    // The resident set once it has stopped changing for a while.
    long settledKiB() const;
    // User plus system CPU time so far, in seconds.
    double cpuSeconds() const;

private:
    long statusKiB(const std::string& field) const;

    pid_t pid_ = 0;
    FILE* output_ = nullptr;
    std::uint16_t port_ = 0;
    std::uint16_t stunPort_ = 0;
};

// A folder in /tmp with cert.pem and key.pem for "localhost"; the caller removes it.
std::string makeCertificateFolder();

// The floods of a hostile client, each bounded in count and time, on loopback only.
void clientHelloFloodBench();
void slotFloodBench();
void stalledReceiversBench();
void rateFloodBench();
void stunFloodBench();

} // namespace quorlin::relay::bench
