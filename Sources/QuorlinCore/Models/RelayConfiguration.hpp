#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Transport/ConfiguredRelayPosture.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorlin {

// The host's relay setting: which relay servers its endpoint registers with. Persisted in the
// settings file and advertised (as a posture and a token) in the pairing payload.
struct RelayConfiguration {
    // The library maker's default public relays.
    struct N0Default {
        bool operator==(const N0Default&) const = default;
    };
    // One relay of the user's own. The URL is kept exactly as given; only binding the endpoint
    // judges it. An absent token and an empty token are different settings.
    struct SelfHosted {
        std::string url;
        std::optional<std::string> authToken;
        bool operator==(const SelfHosted&) const = default;
    };
    // No relay at all: direct paths only.
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };

    using Case = std::variant<N0Default, SelfHosted, Disabled>;

    // A default-made value is the default setting, n0Default.
    Case value;

    static RelayConfiguration n0Default() { return {N0Default{}}; }
    static RelayConfiguration selfHosted(std::string url,
                                         std::optional<std::string> authToken = std::nullopt) {
        return {SelfHosted{std::move(url), std::move(authToken)}};
    }
    static RelayConfiguration disabled() { return {Disabled{}}; }
    // The setting a host has until the user picks another.
    static RelayConfiguration defaultValue() { return n0Default(); }

    // The name the relay section shows.
    std::string_view displayName() const;
    // The self-hosted relay's token (itself possibly absent); absent for the other cases.
    std::optional<std::string> advertisedAuthToken() const;
    // The posture this setting gives the pairing payload and the diagnostics.
    ConfiguredRelayPosture diagnosticPosture() const;

    Json toJson() const;
    static RelayConfiguration fromJson(const Json& value);
    bool operator==(const RelayConfiguration&) const = default;
};

} // namespace quorlin
