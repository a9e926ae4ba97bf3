#pragma once

namespace quorlin {

// The step of a transport session that failed.
enum class TransportFailureStage {
    configuration,    // reading the pairing data or configuration, before any network work
    endpointBind,     // binding the endpoint, including loading its key
    dial,             // the client's connection attempt
    activeConnection, // an established connection, which dropped
    authentication,   // authenticating the paired device on a connection
};

} // namespace quorlin
