#pragma once

#include "QuorlinRelay/RelayRegistry.hpp"
#include "QuorlinRelay/RelaySettings.hpp"
#include "QuorlinRelay/RelayStatistics.hpp"
#include "QuorlinRelay/SourceAddresses.hpp"
#include "QuorlinRelay/TokenBucket.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace quorlin::relay {

class RelayPeer;

// What every connection of one relay shares: settings, the id registry, the TLS context and the
// counters. Connections hold it by shared_ptr, so it outlives the last of them. Used on the
// relay's thread only, except the counters.
class RelayHub {
public:
    // Loads the TLS certificate and key when the settings name them; throws std::runtime_error
    // with the file's name when they do not load.
    explicit RelayHub(RelaySettings settings);
    ~RelayHub();

    const RelaySettings& settings() const noexcept { return settings_; }
    RelayRegistry& registry() noexcept { return registry_; }
    RelayStatistics& statistics() noexcept { return statistics_; }
    SourceAddresses& addresses() noexcept { return addresses_; }
    // The TLS context, or null for a plain relay.
    boost::asio::ssl::context* tls() noexcept { return tls_.get(); }

    // True when the relay needs no token, or `presented` is the token (compared in constant time).
    bool admits(std::string_view presented) const noexcept;

    void log(std::string_view line) const;
    // A refused or misbehaving connection, and a connection's arrival, replacement or end: lines a
    // flood of connections could make by the thousand. Each kind is logged at most a few lines
    // a second; a line after dropped ones says how many were dropped.
    void logRefusal(std::string_view line) { logLimited(refusalLog_, line); }
    void logEvent(std::string_view line) { logLimited(eventLog_, line); }

    // Open connections, for shutdown.
    void add(RelayPeer* peer) { peers_.insert(peer); }
    void remove(RelayPeer* peer) noexcept { peers_.erase(peer); }
    void shutdownAll();

private:
    struct LimitedLog {
        TokenBucket lines;
        std::uint64_t dropped = 0;
    };
    void logLimited(LimitedLog& kind, std::string_view line);

    RelaySettings settings_;
    SourceAddresses addresses_{settings_};
    LimitedLog refusalLog_;
    LimitedLog eventLog_;
    RelayRegistry registry_;
    RelayStatistics statistics_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::optional<std::array<std::uint8_t, 32>> tokenDigest_;
    std::set<RelayPeer*> peers_;
};

} // namespace quorlin::relay
