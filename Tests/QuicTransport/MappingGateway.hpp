#pragma once

#include "NatLab.hpp"

#include <string>

namespace quictransport::testing {

// Debian's miniupnpd as the port mapping service of the NAT lab's host router, on its LAN side,
// with a configuration of its own in a scratch folder. It offers PCP and NAT-PMP (one switch
// in miniupnpd), UPnP IGD, or both, and keeps its port forwards in an nftables table of the
// router's own ("inet miniupnpd"). The router then forwards what those rules let in.
class MappingGateway {
public:
    struct Offer {
        bool pcpAndNatPmp = false;
        bool upnp = false;
        // Drops PCP requests (version 2) before the service sees them: a router that speaks
        // NAT-PMP only and stays silent to PCP.
        bool silentToPcp = false;
    };
    // How the service behaves beyond what it offers.
    struct Behaviour {
        // Maps for any requester, and lets anyone remove a mapping (a router without secure mode).
        bool anyRequester = false;
    };

    // Why the service cannot run here, or nothing.
    static std::optional<std::string> unavailable();

    MappingGateway(const NatLab& lab, Offer offer);
    MappingGateway(const NatLab& lab, Offer offer, Behaviour behaviour);
    ~MappingGateway();
    MappingGateway(const MappingGateway&) = delete;
    MappingGateway& operator=(const MappingGateway&) = delete;

    // The service's forwarding rules as nft lists them.
    std::string rules() const;
    // What the service logged so far.
    std::string log() const;

private:
    std::string router_;
    std::string folder_;
    int pid_ = -1;
};

} // namespace quictransport::testing
