#pragma once

#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"
#include "QuorlinCore/Transport/TransportFailureDescriptor.hpp"
#include "QuorlinCore/Transport/TransportFailureStage.hpp"

#include <exception>

// Turns an error thrown by a step of a transport session into what the user is shown. The
// error's own text is never copied into the result: for a failed dial it is only searched for
// a few words.
namespace quorlin::TransportFailureMapper {

// Never fails. `error` may be null (an error without a description).
TransportFailureDescriptor map(const std::exception_ptr& error, TransportFailureStage stage,
                               ConfiguredRelayPosture posture);

// Whether the snapshot tells of an endpoint that could not start because its key could not be
// read, stored or used from the keyring (rather than a network or relay problem).
bool isEndpointKeyFailure(const TransportDiagnosticSnapshot& snapshot);

} // namespace quorlin::TransportFailureMapper
