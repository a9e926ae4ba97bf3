/*
 * Converts the relay setting between its variant cases and the display names, postures and JSON
 * the rest of the host uses. Each method branches on the active alternative of `value`. In JSON
 * the case is a choice named from relayCaseNames by the variant's index, so that table's order
 * must match the order of the Case alternatives. Only the self-hosted case carries a payload, an
 * object holding its url and optional authToken.
 */
#include "QuorlinCore/Models/RelayConfiguration.hpp"

#include <array>

namespace quorlin {
namespace {

// Member names of the cases, in the order of the variant's alternatives.
constexpr std::array<std::string_view, 3> relayCaseNames{"n0Default", "selfHosted", "disabled"};

// Merges the lambdas into one visitor so that std::visit picks the lambda by alternative type; an
// alternative with no lambda fails to compile.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// clang before 17 does not deduce the arguments of an aggregate template by itself.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

std::string_view RelayConfiguration::displayName() const {
    return std::visit(Overloaded{
                          [](const N0Default&) { return std::string_view{"n0 relays"}; },
                          [](const SelfHosted&) { return std::string_view{"Self-hosted"}; },
                          [](const Disabled&) { return std::string_view{"Direct only"}; },
                      },
                      value);
}

// A self-hosted relay without a token and any other case both give nullopt, so the result alone
// does not tell them apart.
std::optional<std::string> RelayConfiguration::advertisedAuthToken() const {
    if (const auto* relay = std::get_if<SelfHosted>(&value))
        return relay->authToken;
    return std::nullopt;
}

ConfiguredRelayPosture RelayConfiguration::diagnosticPosture() const {
    return std::visit(Overloaded{
                          [](const N0Default&) { return ConfiguredRelayPosture::n0Default; },
                          [](const SelfHosted&) { return ConfiguredRelayPosture::pinnedSelfHosted; },
                          [](const Disabled&) { return ConfiguredRelayPosture::directOnly; },
                      },
                      value);
}

Json RelayConfiguration::toJson() const {
    if (const auto* relay = std::get_if<SelfHosted>(&value)) {
        // The index of SelfHosted is 1, which picks "selfHosted" from the table.
        return json::writeChoice(
            relayCaseNames[value.index()],
            json::ObjectWriter().set("url", relay->url).set("authToken", relay->authToken).take());
    }
    // n0Default and disabled are written as their name alone, with no payload.
    return json::writeChoice(relayCaseNames[value.index()]);
}

RelayConfiguration RelayConfiguration::fromJson(const Json& value) {
    const auto [index, payload] = json::readChoice(value, relayCaseNames);
    // Indexes follow relayCaseNames: 0 is n0Default and 1 is selfHosted; default covers 2
    // (disabled) and any other index readChoice returns.
    switch (index) {
    case 0:
        return n0Default();
    case 1: {
        const json::ObjectReader reader(*payload);
        // A missing "authToken" key reads as no token, which stays distinct from an empty token.
        return selfHosted(reader.required<std::string>("url"), reader.optional<std::string>("authToken"));
    }
    default:
        return disabled();
    }
}

} // namespace quorlin
