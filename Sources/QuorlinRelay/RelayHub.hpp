#pragma once

#include "QuorlinRelay/RelayRegistry.hpp"
#include "QuorlinRelay/RelaySettings.hpp"
#include "QuorlinRelay/RelayStatistics.hpp"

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
    // The TLS context, or null for a plain relay.
    boost::asio::ssl::context* tls() noexcept { return tls_.get(); }

    // True when the relay needs no token, or `presented` is the token (compared in constant time).
    bool admits(std::string_view presented) const noexcept;

    void log(std::string_view line) const;

    // Open connections, for shutdown.
    void add(RelayPeer* peer) { peers_.insert(peer); }
    void remove(RelayPeer* peer) noexcept { peers_.erase(peer); }
    void shutdownAll();

private:
    RelaySettings settings_;
    RelayRegistry registry_;
    RelayStatistics statistics_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::optional<std::array<std::uint8_t, 32>> tokenDigest_;
    std::set<RelayPeer*> peers_;
};

} // namespace quorlin::relay
