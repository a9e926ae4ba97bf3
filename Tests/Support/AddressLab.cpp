/*
 * Builds and tears down a two-namespace test network by running ip commands through the shell, and
 * runs code inside a namespace on a throwaway thread. Namespace names carry the process id and a
 * per-process counter, so labs in one process or in parallel test processes do not clash. The
 * constructor records each namespace as soon as it exists, so its failure path and the destructor
 * delete exactly the ones created.
 */
#include "Support/AddressLab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

namespace quorlin::testing {
namespace {

// All output is discarded and only the exit status is reported; used where a failure is an answer
// rather than an error, as in probing and cleanup.
bool succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Counts labs built in this process, giving each one a distinct prefix.
std::atomic<int> labCount{0};

} // namespace

std::optional<std::string> AddressLab::unavailable() {
    if (::geteuid() != 0)
        return "the address lab needs root to create network namespaces";
    if (!succeeds("command -v ip"))
        return "the address lab needs the ip command (iproute2)";
    // Root and the ip command are not enough on their own, so a namespace named after this process
    // is really created and then deleted.
    const std::string probe = "qaprobe" + std::to_string(::getpid());
    if (!succeeds("ip netns add " + probe))
        return "network namespaces cannot be created here";
    succeeds("ip netns del " + probe);
    return std::nullopt;
}

void AddressLab::shell(const std::string& command) {
    // Unlike succeeds, standard error stays visible, so a failed lab command shows why before the
    // exception.
    if (std::system((command + " >/dev/null").c_str()) != 0)
        throw std::runtime_error("lab command failed: " + command);
}

AddressLab::AddressLab()
    : prefix_("qa" + std::to_string(::getpid()) + "-" + std::to_string(labCount++) + "-") {
    try {
        for (const char* name : {"host", "phone"}) {
            const std::string ns = prefix_ + name;
            shell("ip netns add " + ns);
            // Recorded right after creation, so the cleanup below deletes only namespaces that
            // exist.
            namespaces_.push_back(ns);
            shell("ip -n " + ns + " link set lo up");
        }
        // Taking the first address away keeps the others of its subnet, as when a laptop's
        // network hands out a new address before the old one expires.
        shell("ip netns exec " + host() +
              " sysctl -qw net.ipv4.conf.all.promote_secondaries=1 "
              "net.ipv4.conf.default.promote_secondaries=1");
        // One veth pair with an end named eth0 in each namespace, so later commands use the same
        // device name on both sides.
        shell("ip link add eth0 netns " + host() + " type veth peer name eth0 netns " + phone());
        shell("ip -n " + host() + " addr add " + firstHostAddress + "/24 dev eth0");
        shell("ip -n " + phone() + " addr add " + phoneAddress + "/24 dev eth0");
        shell("ip -n " + host() + " link set eth0 up");
        shell("ip -n " + phone() + " link set eth0 up");
    } catch (...) {
        // Deleting the namespaces also removes the veth ends inside them; the original exception
        // is rethrown afterwards.
        for (const auto& ns : namespaces_)
            succeeds("ip netns del " + ns);
        throw;
    }
}

AddressLab::~AddressLab() {
    for (const auto& ns : namespaces_)
        succeeds("ip netns del " + ns);
}

void AddressLab::addHostAddress(const std::string& address) {
    // No duplicate-address wait: the address is usable at once, as an IPv4 address is.
    shell("ip -n " + host() + " addr add " + address + "/24 dev eth0");
}

void AddressLab::addHostAddress6(const std::string& address, const std::string& options) {
    shell("ip -n " + host() + " addr add " + address + "/64 dev eth0 nodad " + options);
}

void AddressLab::removeHostAddress(const std::string& address) {
    shell("ip -n " + host() + " addr del " + address + "/24 dev eth0");
}

void AddressLab::setHostLink(bool up) {
    shell("ip -n " + host() + " link set eth0 " + (up ? "up" : "down"));
}

void AddressLab::changeHostRoute(const std::string& change) {
    shell("ip -n " + host() + " route " + change);
}

// setns changes the namespace of the calling thread only, so a fresh thread enters it and the
// caller's thread stays where it was; exceptions from entering or from work are carried out and
// rethrown after join.
void AddressLab::in(const std::string& name, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            // /run/netns/<name> is where ip netns add keeps a handle to the namespace.
            const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    ::close(fd);
                throw std::runtime_error("cannot enter network namespace " + name);
            }
            ::close(fd);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace quorlin::testing
