/*
 * Holds the transport's user-facing sentences as constexpr string views that can be indexed and
 * compared without allocating. The name arrays are indexed by casting an enumeration value, so
 * their lengths and orders must follow the enumerations: eight phases, three paths, three postures
 * and ten failure codes. Some detail sentences are also compared by value when failures are
 * classified, so their exact text matters to the code as well as to the reader.
 */
#pragma once

#include <array>
#include <string_view>

// Every user-facing text of the transport, verbatim and in one place.
namespace quorlin::TransportTexts {

// Display names, indexed by the enumerations' declaration order.
inline constexpr std::array<std::string_view, 8> phaseNames{
    "Preparing endpoint",      "Dialing computer", "QUIC connected",    "Waiting for approval",
    "Encrypted session ready", "Reconnecting",     "Connection failed", "Cancelled",
};
// Same order as SelectedTransportPath: direct, relay, unknown.
inline constexpr std::array<std::string_view, 3> pathNames{"Direct", "Relay", "Unknown"};
// Indexed by ConfiguredRelayPosture in its declaration order, as the other name tables are.
inline constexpr std::array<std::string_view, 3> postureNames{"Default (no relay)", "Pinned self-hosted",
                                                              "Direct only"};
inline constexpr std::array<std::string_view, 10> failureCodeNames{
    "Invalid pairing or configuration",
    "Endpoint could not start",
    "Computer unavailable or timed out",
    "Relay unreachable",
    "Direct route unavailable",
    "Computer declined or reset pairing",
    "Connection interrupted",
    "Authentication or handshake failed",
    "Connection cancelled",
    "Unknown connection failure",
};

// Failure details.
inline constexpr std::string_view invalidConfiguration =
    "The pairing code or connection configuration is invalid.";
// mapBind sets this for a stored key that cannot be used, and isEndpointKeyFailure compares a
// snapshot's detail with this exact text. Editing it therefore changes which snapshots are
// recognised as key failures.
inline constexpr std::string_view storedKeyUnusable =
    "The network key in your keyring under com.ruvo.quorlin.iroh is damaged, so Quorlane left it in place. "
    "Delete that item in your keyring (GNOME's Passwords and Keys, or KWallet) and press Retry; paired "
    "devices then need to scan the new QR.";
// mapBind sets this for every identity error other than an unusable stored key;
// isEndpointKeyFailure also matches it by exact text.
inline constexpr std::string_view keychainRefused =
    "Quorlane couldn't use its network key in your keyring and changed nothing there. Start or unlock your "
    "desktop's keyring (GNOME's Passwords and Keys or KWallet, on a session bus), then press Retry.";
// Used when binding fails with an error that is not an identity error, or with a null error.
inline constexpr std::string_view endpointUnavailable =
    "Quorlane could not prepare its secure network endpoint.";
inline constexpr std::string_view handshakeFailed = "The secure connection handshake failed.";
// Chosen for a dial error whose text contains "timeout" or "timed out"; this result is retryable.
inline constexpr std::string_view timedOut = "Your computer did not answer before the connection timed out.";
// Chosen for any dial failure under directOnly that is not about authentication or a timeout,
// before the relay keyword is checked.
inline constexpr std::string_view noDirectRoute = "No direct route to your computer is currently available.";
// Chosen only when relays are not switched off and the error text mentions a relay.
inline constexpr std::string_view relayUnreachable = "The configured relay could not be reached.";
inline constexpr std::string_view hostUnreachable = "Your computer is not reachable right now.";
// Also the result when map receives a stage outside the enumerators.
inline constexpr std::string_view unknownFailure = "The connection failed for an unknown reason.";
inline constexpr std::string_view interrupted = "The active connection was interrupted.";
inline constexpr std::string_view authenticationFailed =
    "The secure connection could not authenticate the paired device.";

// The transport session's own sentences.
inline constexpr std::string_view cancelled = "The connection attempt was cancelled.";
inline constexpr std::string_view noHostAddress = "The pairing code does not contain a host address.";
// Put before a failure's detail when automatic retrying gives up (note the trailing space).
inline constexpr std::string_view retriesExhaustedPrefix = "Automatic reconnect attempts are exhausted. ";
// Put after a failure's detail while waiting to retry (note the leading space).
inline constexpr std::string_view willRetrySuffix = " Quorlane will retry automatically.";

} // namespace quorlin::TransportTexts
