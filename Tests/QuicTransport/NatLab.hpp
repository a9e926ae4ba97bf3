#pragma once

#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quictransport::testing {

// Two private networks behind emulated NATs and a shared "internet", all in network namespaces
// this object creates and deletes (it needs root):
//
//   host  10.1.0.2 -- nath [10.1.0.1 | 203.0.113.2] --+-- wan: 203.0.113.10 (the relay)
//   phone 10.2.0.2 -- natp [10.2.0.1 | 203.0.113.3] --+
//
// A port-restricted cone NAT keeps a source's port for every destination and admits only the
// peers it has sent to; a symmetric one picks a new random port per destination. Both drop every
// unsolicited packet from the internet, as real routers do. A full-cone NAT keeps the port like
// the port-restricted one but lets any peer in: every UDP packet to its public address goes to the
// same port of the machine behind it (so also to ports that machine never sent from, where a real
// full-cone router would drop it; the machine then has no socket there).
class NatLab {
public:
    enum class Nat { portRestricted, symmetric, fullCone };

    // Why the lab cannot be built here (not root, no namespaces, no nft), or nothing.
    static std::optional<std::string> unavailable();

    // `hostPublic` is the public address of the host's NAT; one outside 203.0.113.0/24 (which
    // some router software refuses as reserved) is reached from the phone's NAT on the link.
    // With `rogueOnHostLan` the host's LAN is a bridge (in a namespace of its own) that also
    // links a third machine, rogue() at 10.1.0.66, as anyone else on a home network would be.
    NatLab(Nat host, Nat phone, std::string hostPublic = "203.0.113.2", bool rogueOnHostLan = false);
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    std::string host() const { return prefix_ + "host"; }
    std::string phone() const { return prefix_ + "phone"; }
    std::string wan() const { return prefix_ + "wan"; }
    // The router in front of the host.
    std::string hostRouter() const { return prefix_ + "nath"; }
    // Another machine on the host's LAN (only with rogueOnHostLan).
    std::string rogue() const { return prefix_ + "rogue"; }
    static constexpr const char* rogueAddress = "10.1.0.66";
    static constexpr const char* relayAddress = "203.0.113.10";

    // Drops everything between the two NATs' public addresses; the relay stays reachable.
    void cutDirectPath();

    // Runs `work` on a thread that has entered namespace `name`: sockets and threads it creates
    // stay in that namespace.
    static void in(const std::string& name, const std::function<void()>& work);

private:
    void shell(const std::string& command);
    std::string prefix_;
    std::vector<std::string> namespaces_;
};

} // namespace quictransport::testing
