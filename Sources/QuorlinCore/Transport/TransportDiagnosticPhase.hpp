#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <string_view>

namespace quorlin {

// Where a connection attempt stands, as the connection badge and details show it.
enum class TransportDiagnosticPhase {
    endpointBind,          // binding the endpoint (and, with relays, waiting for it to come online)
    dialing,               // the client is about to dial the host
    quicConnected,         // a connection with its stream exists
    pairingApproval,       // waiting for a device to pair and be approved, or for the host's answer
    encryptedSessionReady, // the approved device's session key is in place
    reconnecting,          // the client waits to dial again after a failure worth retrying
    failed,                // the attempt gave up
    cancelled,             // the session was stopped
};

template <> struct RawValues<TransportDiagnosticPhase> {
    static constexpr std::array table{
        std::pair{TransportDiagnosticPhase::endpointBind, std::string_view{"endpointBind"}},
        std::pair{TransportDiagnosticPhase::dialing, std::string_view{"dialing"}},
        std::pair{TransportDiagnosticPhase::quicConnected, std::string_view{"quicConnected"}},
        std::pair{TransportDiagnosticPhase::pairingApproval, std::string_view{"pairingApproval"}},
        std::pair{TransportDiagnosticPhase::encryptedSessionReady, std::string_view{"encryptedSessionReady"}},
        std::pair{TransportDiagnosticPhase::reconnecting, std::string_view{"reconnecting"}},
        std::pair{TransportDiagnosticPhase::failed, std::string_view{"failed"}},
        std::pair{TransportDiagnosticPhase::cancelled, std::string_view{"cancelled"}},
    };
};

// Every phase, in declaration order.
inline constexpr std::array allTransportDiagnosticPhases{
    TransportDiagnosticPhase::endpointBind,
    TransportDiagnosticPhase::dialing,
    TransportDiagnosticPhase::quicConnected,
    TransportDiagnosticPhase::pairingApproval,
    TransportDiagnosticPhase::encryptedSessionReady,
    TransportDiagnosticPhase::reconnecting,
    TransportDiagnosticPhase::failed,
    TransportDiagnosticPhase::cancelled,
};

// The name the connection badge shows for a phase.
std::string_view displayName(TransportDiagnosticPhase phase);

} // namespace quorlin
