#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quictransport {

// One relay server: where it is and how to use it.
struct RelayEntry {
    std::string url;
    std::optional<std::uint16_t> quicPort;
    std::optional<std::string> authToken;
};

// The relay servers an endpoint may register with.
class RelayMap {
public:
    // Adds an entry. Throws system_error(Errc::invalidRelayUrl) when the URL does not parse.
    void insert(RelayEntry entry);

    const std::vector<RelayEntry>& entries() const noexcept { return entries_; }

private:
    std::vector<RelayEntry> entries_;
};

// How an endpoint uses relays. With a custom map the endpoint registers with each relay of it
// (quorlin-relay, see docs/relay.md) and names the first in its address. The default relays are
// those of the library's maker, of which there are none: that mode, like disabled, binds direct
// paths only and is online at once.
class RelayMode {
public:
    enum class Kind { defaultRelays, disabled, custom };

    static RelayMode defaultRelays() { return RelayMode(Kind::defaultRelays, {}); }
    static RelayMode disabled() { return RelayMode(Kind::disabled, {}); }
    static RelayMode custom(RelayMap map) { return RelayMode(Kind::custom, std::move(map)); }

    Kind kind() const noexcept { return kind_; }
    const RelayMap& map() const noexcept { return map_; }

private:
    RelayMode(Kind kind, RelayMap map) : kind_(kind), map_(std::move(map)) {}

    Kind kind_;
    RelayMap map_;
};

// True when the text is an absolute URL; web schemes also need a host.
bool isParseableRelayUrl(const std::string& url) noexcept;

} // namespace quictransport
