#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::testing {

// A computer and a phone on one link, in two network namespaces this object creates and deletes
// (it needs root), so that a test can give the computer addresses and take them away as a laptop
// moving between networks sees it:
//
//   host eth0 [10.213.7.1, and whatever the test adds] ---- phone eth0 10.213.7.100
//
// Addresses are plain strings like "10.213.7.2"; all of 10.213.7.0/24 is on the link.
class AddressLab {
public:
    // Why the lab cannot be built here (not root, no ip command, no namespaces), or nothing.
    static std::optional<std::string> unavailable();

    AddressLab();
    ~AddressLab();
    AddressLab(const AddressLab&) = delete;
    AddressLab& operator=(const AddressLab&) = delete;

    static constexpr const char* firstHostAddress = "10.213.7.1";
    static constexpr const char* phoneAddress = "10.213.7.100";

    std::string host() const { return prefix_ + "host"; }
    std::string phone() const { return prefix_ + "phone"; }

    void addHostAddress(const std::string& address);
    void removeHostAddress(const std::string& address);
    // An IPv6 address in a /64 on the host's link, usable at once (no duplicate-address wait);
    // `options` are what "ip address add" takes after it, e.g. "preferred_lft 0" for one that is
    // deprecated.
    void addHostAddress6(const std::string& address, const std::string& options = "");
    // Takes the host's link down or up (its addresses stay configured).
    void setHostLink(bool up);
    // Changes the host's routes: `change` is what follows "ip route", e.g. "replace default via
    // 10.213.7.100".
    void changeHostRoute(const std::string& change);

    // Runs `work` on a thread that has entered namespace `name`: sockets and threads it creates
    // stay in that namespace.
    static void in(const std::string& name, const std::function<void()>& work);

private:
    void shell(const std::string& command);
    std::string prefix_;
    std::vector<std::string> namespaces_;
};

} // namespace quorlin::testing
