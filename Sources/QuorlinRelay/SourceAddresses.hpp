#pragma once

#include "QuorlinRelay/RelaySettings.hpp"
#include "QuorlinRelay/TokenBucket.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace quorlin::relay {

// The relay's connections by source address: how many there are, how many of them are not yet
// welcomed, and the rate all of them share. An IPv6 address counts by its /64, the smallest
// network a host is usually given; an IPv4-mapped address counts as the IPv4 address.
class SourceAddresses {
public:
    using Key = std::array<std::uint8_t, 16>;

    struct Entry {
        Key key{};
        std::size_t connections = 0;
        std::size_t unwelcomed = 0;
        TokenBucket bucket;
    };

    enum class Refusal {
        none,
        connectionLimit,       // maxConnections reached
        unwelcomedLimit,       // maxUnwelcomed reached
        unwelcomedFromAddress, // maxUnwelcomedPerAddress reached for this address
    };

    explicit SourceAddresses(const RelaySettings& settings) : settings_(settings) {}

    static Key keyOf(const boost::asio::ip::address& address);

    // Counts a new, not yet welcomed connection from `address` when every limit allows it and
    // gives the entry it counts in (valid until that connection is closed); else null, and `why`.
    Entry* admit(const boost::asio::ip::address& address, TokenBucket::Clock::time_point now, Refusal& why);
    // The connection counted in `entry` proved its endpoint.
    void welcomed(Entry& entry) noexcept;
    // The connection counted in `entry` ended.
    void closed(Entry& entry, bool wasWelcomed) noexcept;

    std::size_t connections() const noexcept { return connections_; }
    std::size_t unwelcomed() const noexcept { return unwelcomed_; }
    std::size_t addresses() const noexcept { return entries_.size(); }

    // Connections ended since the last call.
    std::size_t takeClosedCount() noexcept { return std::exchange(closedCount_, 0); }

private:
    const RelaySettings& settings_;
    // Ordered: keys are chosen by clients, so a hash table could be flooded into one bucket.
    std::map<Key, Entry> entries_;
    std::size_t connections_ = 0;
    std::size_t unwelcomed_ = 0;
    std::size_t closedCount_ = 0;
};

} // namespace quorlin::relay
