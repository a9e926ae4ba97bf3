/*
 * Keeps the relay picker and the self-hosted drafts in step with the setting in force, and turns
 * the user's picks into settings for the caller to apply. canApplySelfHostedRelay and
 * selfHostedRelay read the URL draft through the same trim, so the button is enabled exactly when
 * a setting would come out.
 */
#include "QuorlinHost/Presenters/RelaySection.hpp"

#include "QuorlinHost/Presenters/PopoverTexts.hpp"

#include <variant>

namespace quorlin {

namespace {

// Only spaces and tabs: a pasted line break is part of what the user gave.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    // An empty text, or one of only spaces and tabs, trims to empty, which the callers treat as no
    // value.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    // last is searched only once first exists, so it is at least first. For example, "  ab " gives
    // first 2, last 3 and the two-character "ab".
    return text.substr(first, last - first + 1);
}

} // namespace

void RelaySection::syncRelayDraftsFromConfig(const RelayConfiguration& current) {
    if (std::holds_alternative<RelayConfiguration::N0Default>(current.value)) {
        relayChoice = RelayChoice::n0;
    } else if (std::holds_alternative<RelayConfiguration::Disabled>(current.value)) {
        relayChoice = RelayChoice::disabled;
    } else {
        const auto& relay = std::get<RelayConfiguration::SelfHosted>(current.value);
        relayChoice = RelayChoice::selfHosted;
        relayURLDraft = relay.url;
        // A self-hosted relay without a token clears the token draft, so no earlier draft lingers
        // there.
        relayTokenDraft = relay.authToken.value_or(std::string());
    }
}

std::optional<RelayConfiguration> RelaySection::choose(RelayChoice choice,
                                                       const RelayConfiguration& current) {
    relayChoice = choice;
    switch (choice) {
    case RelayChoice::n0:
        return RelayConfiguration::n0Default();
    case RelayChoice::disabled:
        return RelayConfiguration::disabled();
    case RelayChoice::selfHosted:
        // When the setting in force is not self-hosted, the drafts keep what the user typed
        // before, so switching away and back loses nothing.
        if (const auto* relay = std::get_if<RelayConfiguration::SelfHosted>(&current.value)) {
            relayURLDraft = relay->url;
            relayTokenDraft = relay->authToken.value_or(std::string());
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool RelaySection::canApplySelfHostedRelay() const {
    return !trimmedSpacesAndTabs(relayURLDraft).empty();
}

std::optional<RelayConfiguration> RelaySection::selfHostedRelay() const {
    const auto url = trimmedSpacesAndTabs(relayURLDraft);
    if (url.empty())
        return std::nullopt;
    const auto token = trimmedSpacesAndTabs(relayTokenDraft);
    // A token draft of only a tab trims to empty and becomes no token.
    return RelayConfiguration::selfHosted(std::string(url),
                                          token.empty() ? std::nullopt : std::optional<std::string>(token));
}

std::string RelaySection::relayStatus(const RelayConfiguration& current) {
    namespace T = PopoverTexts;
    if (const auto* relay = std::get_if<RelayConfiguration::SelfHosted>(&current.value)) {
        std::string text(T::relayStatusPinnedPrefix);
        text += relay->url;
        text += T::relayStatusPinnedSuffix;
        return text;
    }
    if (std::holds_alternative<RelayConfiguration::Disabled>(current.value))
        return std::string(T::relayStatusDisabled);
    return std::string(T::relayStatusN0);
}

} // namespace quorlin
