/*
 * Builds and tears down the NAT lab by running ip and nft commands as root. unavailable probes
 * whether this machine can host it. The constructor creates each namespace, links them with veth
 * pairs and bridges, assigns addresses and routes, and loads per-router nftables rules that
 * natRules generates; the destructor deletes every namespace it recorded. Commands go through
 * shell, which throws on any nonzero exit, so a half-built lab is unwound in the constructor's
 * catch. in() runs caller code inside one namespace without moving the caller's own thread.
 */
#include "NatLab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quictransport::testing {
namespace {

// Discards all output and reports only whether the command exited with status zero.
bool succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Builds the nft script for one router. A port-restricted router gets plain masquerade and no
// prerouting chain. A symmetric one adds "random", so each new flow leaves from a random port. A
// full-cone one also DNATs every UDP port arriving on wan0 to `inside` and accepts those DNATted
// flows when forwarding. In every kind, new connections from wan0 to the router itself are
// dropped, and only LAN-to-WAN or established traffic is forwarded.
std::string natRules(NatLab::Nat nat, const std::string& inside) {
    const bool fullCone = nat == NatLab::Nat::fullCone;
    // A full-cone NAT sends every UDP packet from the internet to the machine behind it, port kept.
    const std::string inbound = fullCone ? "  chain pre {\n"
                                           "    type nat hook prerouting priority dstnat;\n"
                                           "    iifname \"wan0\" udp dport 1-65535 dnat to " +
                                               inside + "\n  }\n"
                                         : std::string();
    // One statement per line: nft 1.0.6 refuses "} }" on one line.
    return "table ip nat {\n" + inbound +
           "  chain post {\n"
           "    type nat hook postrouting priority srcnat;\n"
           "    oifname \"wan0\" masquerade" +
           (nat == NatLab::Nat::symmetric ? " random" : "") +
           "\n"
           "  }\n"
           "}\n"
           "table ip filter {\n"
           "  chain input {\n"
           "    type filter hook input priority filter;\n"
           "    iifname \"wan0\" ct state new drop\n"
           "  }\n"
           "  chain forwarding {\n"
           "    type filter hook forward priority filter; policy drop;\n"
           "    ct state established,related accept\n"
           "    iifname \"lan0\" oifname \"wan0\" accept\n" +
           (fullCone ? "    ct status dnat accept\n" : "") +
           "  }\n"
           "}\n";
}

} // namespace

// Checks, in order, root, then the ip and nft commands, then that a namespace can really be made.
// The probe namespace is named after the process id, so parallel runs do not collide.
std::optional<std::string> NatLab::unavailable() {
    if (::geteuid() != 0) {
        return "the NAT lab needs root to create network namespaces";
    }
    if (!succeeds("command -v ip") || !succeeds("command -v nft")) {
        return "the NAT lab needs the ip (iproute2) and nft (nftables) commands";
    }
    const std::string probe = "qlprobe" + std::to_string(::getpid());
    if (!succeeds("ip netns add " + probe)) {
        return "network namespaces cannot be created here";
    }
    succeeds("ip netns del " + probe);
    return std::nullopt;
}

// Unlike succeeds, output stays visible and a failure throws, which aborts construction.
void NatLab::shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("lab command failed: " + command);
    }
}

// Every namespace name shares a prefix taken from the process id, so two test processes can each
// build a lab at once.
NatLab::NatLab(Nat host, Nat phone, std::string hostPublic, bool rogueOnHostLan)
    : prefix_("ql" + std::to_string(::getpid()) + "-") {
    try {
        std::vector<std::string> names{"wan", "nath", "natp", "host", "phone"};
        if (rogueOnHostLan) {
            names.insert(names.end(), {"hlan", "rogue"});
        }
        for (const auto& name : names) {
            const std::string ns = prefix_ + name;
            shell("ip netns add " + ns);
            // Recorded right after creation, so the catch and the destructor delete exactly the
            // namespaces that exist.
            namespaces_.push_back(ns);
            shell("ip -n " + ns + " link set lo up");
        }
        const std::string wan = prefix_ + "wan";
        shell("ip -n " + wan + " link add br0 type bridge && ip -n " + wan + " link set br0 up");
        shell("ip -n " + wan + " addr add 203.0.113.10/24 dev br0");
        struct Side {
            const char* nat;
            const char* end;
            const char* lan;
            const char* publicAddress;
            Nat kind;
        };
        const Side sides[] = {{"nath", "host", "10.1.0", hostPublic.c_str(), host},
                              {"natp", "phone", "10.2.0", "203.0.113.3", phone}};
        for (const auto& side : sides) {
            const std::string nat = prefix_ + side.nat;
            const std::string end = prefix_ + side.end;
            const std::string port = std::string("w") + side.end;
            // The router's wan0 end joins the shared bridge in the wan namespace under the name
            // w<end>, for example "whost".
            shell("ip link add wan0 netns " + nat + " type veth peer name " + port + " netns " + wan);
            shell("ip -n " + wan + " link set " + port + " master br0 up");
            if (rogueOnHostLan && std::string(side.end) == "host") {
                // The bridge lives apart from the router, as the internet's does: no rule of the
                // router's filters what one machine on the LAN sends another.
                const std::string lan = prefix_ + "hlan";
                const std::string rogue = prefix_ + "rogue";
                shell("ip -n " + lan + " link add br0 type bridge && ip -n " + lan + " link set br0 up");
                shell("ip link add lan0 netns " + nat + " type veth peer name lnat netns " + lan);
                shell("ip link add eth0 netns " + end + " type veth peer name lhost netns " + lan);
                shell("ip link add eth0 netns " + rogue + " type veth peer name lrogue netns " + lan);
                for (const char* member : {"lnat", "lhost", "lrogue"}) {
                    shell("ip -n " + lan + " link set " + member + " master br0 up");
                }
                shell("ip -n " + rogue + " addr add " + rogueAddress + "/24 dev eth0");
                shell("ip -n " + rogue + " link set eth0 up");
            } else {
                // Without the rogue, one veth pair joins the router and its machine directly.
                shell("ip link add lan0 netns " + nat + " type veth peer name eth0 netns " + end);
            }
            shell("ip -n " + nat + " addr add " + side.publicAddress + "/24 dev wan0");
            shell("ip -n " + nat + " addr add " + side.lan + ".1/24 dev lan0");
            shell("ip -n " + nat + " link set wan0 up && ip -n " + nat + " link set lan0 up");
            shell("ip -n " + end + " addr add " + side.lan + ".2/24 dev eth0");
            shell("ip -n " + end + " link set eth0 up");
            shell("ip -n " + end + " route add default via " + side.lan + ".1");
            // Forwarding must be on for the router to pass packets between lan0 and wan0.
            shell("ip netns exec " + nat + " sysctl -qw net.ipv4.ip_forward=1");
            const std::string rules = natRules(side.kind, std::string(side.lan) + ".2");
            // The rules go to nft on stdin, and pclose returns nft's exit status, so a refused
            // script throws.
            FILE* nft = ::popen(("ip netns exec " + nat + " nft -f -").c_str(), "w");
            if (nft == nullptr) {
                throw std::runtime_error("nft could not be started");
            }
            std::fwrite(rules.data(), 1, rules.size(), nft);
            if (::pclose(nft) != 0) {
                throw std::runtime_error("nft refused the NAT rules");
            }
        }
        if (hostPublic.rfind("203.0.113.", 0) != 0) {
            shell("ip -n " + prefix_ + "nath route add 203.0.113.0/24 dev wan0");
            shell("ip -n " + prefix_ + "natp route add " + hostPublic + "/32 dev wan0");
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the namespaces made so far are
        // deleted here before rethrowing.
        for (const auto& ns : namespaces_) {
            succeeds("ip netns del " + ns);
        }
        throw;
    }
}

NatLab::~NatLab() {
    for (const auto& ns : namespaces_) {
        succeeds("ip netns del " + ns);
    }
}

void NatLab::cutDirectPath() {
    shell("ip netns exec " + prefix_ + "nath nft insert rule ip filter forwarding ip daddr 203.0.113.3 drop");
    shell("ip netns exec " + prefix_ + "natp nft insert rule ip filter forwarding ip daddr 203.0.113.2 drop");
}

// setns changes only the calling thread's namespace, so the work runs on a new thread that is
// joined before returning. Any exception it raises is carried back and rethrown in the caller,
// including a failure to open /run/netns/<name>.
void NatLab::in(const std::string& name, const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0) {
                    ::close(fd);
                }
                throw std::runtime_error("cannot enter network namespace " + name);
            }
            ::close(fd);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace quictransport::testing
