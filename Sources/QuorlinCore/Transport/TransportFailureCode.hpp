#pragma once

#include "QuorlinCore/Coding/Json.hpp"

#include <array>
#include <string_view>

namespace quorlin {

// Why a connection attempt failed or is being retried.
enum class TransportFailureCode {
    invalidPairingOrConfiguration, // the pairing data or configuration cannot be used
    endpointBind,                  // the endpoint could not be bound or its key could not be used
    hostUnavailableOrTimeout,      // a dial timed out or the host could not be reached
    relayUnreachable,              // a dial failed on the relay
    directOnlyUnreachable,         // a dial failed while relays are off
    hostDeclinedOrReset,           // the host refused the device
    transportInterruption,         // an established connection dropped
    authenticationOrHandshake,     // the secure handshake or the peer's authentication failed
    cancellation,                  // the session was stopped
    unknown,                       // a dial failed for a reason not recognised
};

template <> struct RawValues<TransportFailureCode> {
    static constexpr std::array table{
        std::pair{TransportFailureCode::invalidPairingOrConfiguration,
                  std::string_view{"invalidPairingOrConfiguration"}},
        std::pair{TransportFailureCode::endpointBind, std::string_view{"endpointBind"}},
        std::pair{TransportFailureCode::hostUnavailableOrTimeout,
                  std::string_view{"hostUnavailableOrTimeout"}},
        std::pair{TransportFailureCode::relayUnreachable, std::string_view{"relayUnreachable"}},
        std::pair{TransportFailureCode::directOnlyUnreachable, std::string_view{"directOnlyUnreachable"}},
        std::pair{TransportFailureCode::hostDeclinedOrReset, std::string_view{"hostDeclinedOrReset"}},
        std::pair{TransportFailureCode::transportInterruption, std::string_view{"transportInterruption"}},
        std::pair{TransportFailureCode::authenticationOrHandshake,
                  std::string_view{"authenticationOrHandshake"}},
        std::pair{TransportFailureCode::cancellation, std::string_view{"cancellation"}},
        std::pair{TransportFailureCode::unknown, std::string_view{"unknown"}},
    };
};

// Every code, in declaration order.
inline constexpr std::array allTransportFailureCodes{
    TransportFailureCode::invalidPairingOrConfiguration,
    TransportFailureCode::endpointBind,
    TransportFailureCode::hostUnavailableOrTimeout,
    TransportFailureCode::relayUnreachable,
    TransportFailureCode::directOnlyUnreachable,
    TransportFailureCode::hostDeclinedOrReset,
    TransportFailureCode::transportInterruption,
    TransportFailureCode::authenticationOrHandshake,
    TransportFailureCode::cancellation,
    TransportFailureCode::unknown,
};

// The name the connection details show for a code.
std::string_view displayName(TransportFailureCode code);

} // namespace quorlin
