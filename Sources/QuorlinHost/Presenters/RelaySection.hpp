#pragma once

#include "QuorlinCore/Models/RelayConfiguration.hpp"

#include <optional>
#include <string>

namespace quorlin {

// The three relay options of the popover's picker, in its order.
enum class RelayChoice { n0, selfHosted, disabled };

// The relay picker and the self-hosted relay fields as the user edits them. Nothing here changes
// the host's relay: the operations say which setting to apply, and the caller applies it.
struct RelaySection {
    RelayChoice relayChoice = RelayChoice::n0;
    // The texts of the two fields, kept exactly as typed.
    std::string relayURLDraft;
    std::string relayTokenDraft;

    // Shows the setting in force: the option, and for a self-hosted relay its URL and token (an
    // absent token as empty text). The other settings leave the drafts as they are.
    void syncRelayDraftsFromConfig(const RelayConfiguration& current);

    // The user picked an option. Returns the setting to apply at once: the default and direct
    // only apply when picked; picking a self-hosted relay only opens the fields, filled from the
    // setting in force when that is a self-hosted relay.
    std::optional<RelayConfiguration> choose(RelayChoice choice, const RelayConfiguration& current);

    // Whether "Use this relay" can be pressed: the URL is not empty once spaces and tabs are
    // trimmed from its ends.
    bool canApplySelfHostedRelay() const;

    // The self-hosted setting the fields describe, trimmed of spaces and tabs at both ends (line
    // breaks stay); a token that trims to nothing is no token. None while the URL is empty. The
    // URL's form is not judged here: binding the endpoint does that.
    std::optional<RelayConfiguration> selfHostedRelay() const;

    // The status line describing the setting in force (not the picked option).
    static std::string relayStatus(const RelayConfiguration& current);

    bool operator==(const RelaySection&) const = default;
};

} // namespace quorlin
