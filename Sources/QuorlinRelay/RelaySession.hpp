#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "QuorlinRelay/SourceAddresses.hpp"

#include <memory>

namespace quorlin::relay {

class RelayHub;

// Runs one endpoint's connection on the socket's executor: TLS (when the hub has a context), the
// WebSocket upgrade at "/relay", the proof of the endpoint id, then forwarding both ways until
// the connection ends. The connection keeps itself and the hub alive while it runs. `source` is
// the entry the hub admitted the connection in; the connection tells it when it is welcomed and
// when it ends.
void startRelaySession(boost::asio::ip::tcp::socket socket, std::shared_ptr<RelayHub> hub,
                       SourceAddresses::Entry& source);

} // namespace quorlin::relay
