#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace quorlin::relay {

class RelayHub;

// Runs one endpoint's connection on the socket's executor: TLS (when the hub has a context), the
// WebSocket upgrade at "/relay", the proof of the endpoint id, then forwarding both ways until
// the connection ends. The connection keeps itself and the hub alive while it runs.
void startRelaySession(boost::asio::ip::tcp::socket socket, std::shared_ptr<RelayHub> hub);

} // namespace quorlin::relay
