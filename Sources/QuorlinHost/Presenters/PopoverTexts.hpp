#pragma once

#include <string_view>

// The popover's texts that are shown verbatim: rows handed to the design-system components, the
// rows of the connection details, and texts assembled at run time. Texts the popover's own views
// show as fixed keys (titles, captions, segments) go through the translator instead.
namespace quorlin::PopoverTexts {

// Status panel.
inline constexpr std::string_view sessionsLabel = "Sessions";
inline constexpr std::string_view sessionsSuffix = " active";
inline constexpr std::string_view agentsLabel = "Agents";
inline constexpr std::string_view agentsSuffix = " running";
inline constexpr std::string_view remoteHostsLabel = "Remote hosts";
inline constexpr std::string_view remoteHostsSuffix = " configured";
inline constexpr std::string_view pendingDevicesLabel = "Pending devices";
inline constexpr std::string_view pendingDevicesSuffix = " waiting";

// A remote host's connection line.
inline constexpr std::string_view sshPTYPrefix = "SSH PTY · ";
inline constexpr std::string_view sshHTTPPrefix = "SSH HTTP · ";
inline constexpr std::string_view sshWSPrefix = "SSH WS · ";
inline constexpr std::string_view directHTTPPrefix = "HTTP · ";
inline constexpr std::string_view directWSPrefix = "WS · ";
inline constexpr std::string_view localConnection = "Local";

// Relay status line.
// The default setting keeps its name on disk and on the wire, but no public relay runs for this
// host: it means direct addresses, among them the public one of a port mapping the router grants.
inline constexpr std::string_view relayStatusN0 =
    "No public relay runs for this host: devices reach this computer by its direct addresses only — on the "
    "same network, and from outside it when your router grants this computer a port mapping (PCP, NAT-PMP "
    "or UPnP). Otherwise, to reach it from anywhere, run quorlin-relay (see "
    "/usr/share/doc/quorlin-relay/relay.md) and choose Self-host.";
inline constexpr std::string_view relayStatusDisabled =
    "Direct connections only — remote pairing across NATs won't work.";
inline constexpr std::string_view relayStatusPinnedPrefix = "Pinned to ";
inline constexpr std::string_view relayStatusPinnedSuffix =
    " — once a switch completes, this computer uses no other relay.";

// Why no pairing code is shown.
inline constexpr std::string_view pairingRenderFailed =
    "Couldn't render the pairing code. Try again, or reset pairing to get a fresh identity.";
inline constexpr std::string_view pairingWaitingN0 =
    "Still preparing the pairing code. No public relay is used, so this computer needs a direct route to "
    "your device — check you're on the same network.";
inline constexpr std::string_view pairingWaitingDirect =
    "Still preparing the pairing code. Relays are off, so this computer needs a direct route to your device "
    "— "
    "check you're on the same network.";
inline constexpr std::string_view pairingWaitingSelfHostedPrefix =
    "Still preparing the pairing code. This computer is waiting on your relay at ";
inline constexpr std::string_view pairingWaitingSelfHostedSuffix = " — check it's reachable from here.";
// The endpoint could not start for its key: followed by the transport's sentence on the keyring,
// which says what to do. No relay or network is to blame then.
inline constexpr std::string_view pairingKeyFailedPrefix = "Couldn't prepare the pairing code. ";
// The pairing identity or the network key is being read from or stored in the keyring, which may
// be asking the user, in a window of its own, to create or unlock it.
inline constexpr std::string_view pairingWaitingKeyring =
    "Still preparing the pairing code. This computer is waiting on your keyring — answer its prompt to "
    "create or unlock it, and the code appears here.";
inline constexpr std::string_view pairingNoNetwork =
    "This computer has no network connection, so no device could reach it. The pairing code appears "
    "here as soon as it joins a network.";

// Connection details rows.
inline constexpr std::string_view phaseLabel = "Phase";
inline constexpr std::string_view relayPostureLabel = "Relay posture";
inline constexpr std::string_view advertisedLabel = "Advertised";
inline constexpr std::string_view selectedPathLabel = "Selected path";
inline constexpr std::string_view attemptLabel = "Attempt";
inline constexpr std::string_view retriesLabel = "Retries";
inline constexpr std::string_view updatedLabel = "Updated";
inline constexpr std::string_view lastSuccessLabel = "Last success";
inline constexpr std::string_view failureLabel = "Failure";
inline constexpr std::string_view advertisedBoth = "Relay hint + direct addresses";
inline constexpr std::string_view advertisedRelayHint = "Relay hint";
inline constexpr std::string_view advertisedDirect = "Direct addresses";
inline constexpr std::string_view advertisedNone = "No path hints yet";
// The router's port mapping, in the default relay setting: its protocol ("PCP"), or this.
inline constexpr std::string_view portMappingLabel = "Port mapping";
inline constexpr std::string_view portMappingNone = "None";
inline constexpr std::string_view separator = " · ";
inline constexpr std::string_view rttSuffix = " ms RTT";
inline constexpr std::string_view nextRetryInfix = " · next in ";
inline constexpr std::string_view secondsSuffix = "s";

// Banner texts of the actions that can fail; each is followed by the error's description.
inline constexpr std::string_view removeHostFailurePrefix = "Couldn't remove ";
inline constexpr std::string_view removeHostFailureInfix = ": ";
inline constexpr std::string_view startSessionFailurePrefix = "Couldn't start that session: ";
inline constexpr std::string_view relaySaveFailurePrefix = "Couldn't save the relay setting: ";
inline constexpr std::string_view relaySaveFailureSuffix =
    ". This computer is still using the previous relay.";
inline constexpr std::string_view launchAtLoginOnFailurePrefix = "Couldn't turn on launch at login: ";
inline constexpr std::string_view launchAtLoginOffFailurePrefix = "Couldn't turn off launch at login: ";
inline constexpr std::string_view launchAtLoginFailureSuffix = ".";

} // namespace quorlin::PopoverTexts
