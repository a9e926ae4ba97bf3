/*
 * Runs a miniupnpd port-mapping service inside the lab router's network namespace so tests can
 * request mappings from it. The constructor loads the nftables chains the service fills, adds the
 * router's forwarding rules, writes a config built from the Offer and Behaviour flags, starts the
 * service in the background and polls its log until a ready line appears. The temp folder holds
 * the table file, config, pid files and log, and it is shared by every later call: rules() lists
 * the service's table and log() rereads the log. The destructor stops the process by its recorded
 * pid and deletes the folder.
 */
#include "MappingGateway.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quictransport::testing {
namespace {

// Collects everything the command writes to stdout through popen; the exit status is ignored, and
// an empty string comes back if popen fails.
std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, got);
    }
    ::pclose(pipe);
    return text;
}

// Throws on any nonzero status, so a failed setup step aborts the constructor instead of leaving a
// half-configured router.
void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("lab command failed: " + command);
    }
}

// The temporary stream truncates the file; if it cannot be opened, nothing is written and no error
// is reported.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Yields empty text when the file cannot be opened, which alive() and the startup loop both rely
// on.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The chains miniupnpd fills: a forward filter that accepts what it maps, and the address
// translation of its mappings. Everything else stays as the lab's NAT rules have it.
constexpr const char* serviceTables = "table inet miniupnpd {\n"
                                      "  chain forward {\n"
                                      "    type filter hook forward priority 0; policy accept;\n"
                                      "    jump miniupnpd\n"
                                      "  }\n"
                                      "  chain miniupnpd {\n"
                                      "  }\n"
                                      "  chain prerouting {\n"
                                      "    type nat hook prerouting priority -100; policy accept;\n"
                                      "    jump prerouting_miniupnpd\n"
                                      "  }\n"
                                      "  chain postrouting {\n"
                                      "    type nat hook postrouting priority 100; policy accept;\n"
                                      "    jump postrouting_miniupnpd\n"
                                      "  }\n"
                                      "  chain prerouting_miniupnpd {\n"
                                      "  }\n"
                                      "  chain postrouting_miniupnpd {\n"
                                      "  }\n"
                                      "}\n";

// Running, not a zombie waiting for a parent that may never reap it.
bool alive(int pid) {
    // The command name in /proc stat sits in parentheses and may itself contain ')', so the last
    // one is searched for; the state letter follows after one space. A missing file gives empty
    // text and counts as not alive.
    const auto stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

} // namespace

// Returns the reason the lab cannot run when miniupnpd is not on the PATH, and nullopt otherwise.
std::optional<std::string> MappingGateway::unavailable() {
    if (std::system("command -v miniupnpd >/dev/null 2>&1") != 0) {
        return "the port mapping lab needs Debian's miniupnpd (package miniupnpd-nftables)";
    }
    return std::nullopt;
}

MappingGateway::MappingGateway(const NatLab& lab, Offer offer) : MappingGateway(lab, offer, Behaviour()) {}

MappingGateway::MappingGateway(const NatLab& lab, Offer offer, Behaviour behaviour)
    : router_(lab.hostRouter()) {
    // The folder is named after the router, so gateways on different lab routers keep separate
    // files.
    folder_ = std::filesystem::temp_directory_path() / ("quorlin-gateway-" + router_);
    std::filesystem::create_directories(folder_);
    // The chains must exist before the service starts, because the config names them as the places
    // it writes mappings.
    write(folder_ + "/tables.nft", serviceTables);
    shell("ip netns exec " + router_ + " nft -f " + folder_ + "/tables.nft");
    // The lab router forwards nothing from outside unless a mapping translated it.
    shell("ip netns exec " + router_ + " nft insert rule ip filter forwarding ct status dnat accept");
    if (offer.silentToPcp) {
        // The first byte of a PCP request is its version, 2; NAT-PMP's is 0.
        shell("ip netns exec " + router_ +
              " nft insert rule ip filter input iifname lan0 udp dport 5351 @th,64,8 2 drop");
    }
    // These are std::string so that each ternary result can be concatenated with the surrounding
    // literals.
    const std::string yes = "yes";
    const std::string no = "no";
    write(folder_ + "/miniupnpd.conf", "ext_ifname=wan0\n"
                                       "listening_ip=lan0\n"
                                       "http_port=0\n"
                                       "enable_natpmp=" +
                                           (offer.pcpAndNatPmp ? yes : no) +
                                           "\n"
                                           "enable_upnp=" +
                                           (offer.upnp ? yes : no) +
                                           "\n"
                                           "secure_mode=" +
                                           (behaviour.anyRequester ? no : yes) +
                                           "\n"
                                           "min_lifetime=2\n"
                                           "system_uptime=no\n"
                                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                           "upnp_table_name=miniupnpd\n"
                                           "upnp_nat_table_name=miniupnpd\n"
                                           "upnp_forward_chain=miniupnpd\n"
                                           "upnp_nat_chain=prerouting_miniupnpd\n"
                                           "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                           "allow 1024-65535 10.1.0.0/24 1024-65535\n"
                                           "deny 0-65535 0.0.0.0/0 0-65535\n");
    // ip netns exec runs the service in place (same process), so $! is the service itself.
    shell("ip netns exec " + router_ + " miniupnpd -d -f " + folder_ + "/miniupnpd.conf -P " + folder_ +
          "/miniupnpd.pid >" + folder_ + "/miniupnpd.log 2>&1 & echo $! >" + folder_ + "/service.pid");
    // Throws if the pid file is empty or not numeric, for example when the background launch wrote
    // nothing.
    pid_ = std::stoi(readAll(folder_ + "/service.pid"));
    // The line waited for depends on which protocol is enabled: with PCP and NAT-PMP off, the UPnP
    // HTTP line marks readiness.
    const std::string ready = offer.pcpAndNatPmp ? "Listening for NAT-PMP/PCP" : "HTTP listening";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Rereads the whole log every 20 ms until the ready line appears or 20 s pass; the timeout
    // error includes the log.
    while (log().find(ready) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("miniupnpd did not start: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MappingGateway::~MappingGateway() {
    // Asks the service to stop, waits up to 250 × 20 ms = 5 s for it to exit or become a zombie,
    // then sends SIGKILL either way.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250 && alive(pid_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string MappingGateway::rules() const {
    // Stderr is discarded, so a missing table yields an empty string rather than an error message.
    return output("ip netns exec " + router_ + " nft list table inet miniupnpd 2>/dev/null");
}

std::string MappingGateway::log() const {
    return readAll(folder_ + "/miniupnpd.log");
}

} // namespace quictransport::testing
