#pragma once

#include "QuorlinCore/Models/ConnectionConfig.hpp"

#include <string>

namespace quorlin {

// The one line under a remote host's name: its kind and where it leads. The SSH user, the local
// tunnel port and a tunnel's web address are left out.
std::string hostConnectionLabel(const ConnectionConfig& connection);

} // namespace quorlin
