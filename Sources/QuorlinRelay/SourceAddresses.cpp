/*
 * Counts connections per source key and relay-wide; an entry is made by the first admitted
 * connection from a key and erased when its last one closes. admit checks the relay-wide limits
 * before the per-key one and hands out a pointer into a std::map, which stays valid while other
 * entries come and go.
 */
#include "QuorlinRelay/SourceAddresses.hpp"

#include <algorithm>

namespace quorlin::relay {

SourceAddresses::Key SourceAddresses::keyOf(const boost::asio::ip::address& address) {
    Key key{};
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        // IPv4 a.b.c.d becomes ::ffff:a.b.c.d, the same key its v4-mapped IPv6 form reaches
        // through the recursion below.
        key[10] = key[11] = 0xff;
        std::copy(bytes.begin(), bytes.end(), key.begin() + 12);
        return key;
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return keyOf(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    // Only the /64 prefix is kept, so 2001:db8::1 and 2001:db8::2 share one key.
    std::copy_n(bytes.begin(), 8, key.begin());
    return key;
}

SourceAddresses::Entry* SourceAddresses::admit(const boost::asio::ip::address& address,
                                               TokenBucket::Clock::time_point now, Refusal& why) {
    why = Refusal::none;
    if (connections_ >= settings_.maxConnections)
        why = Refusal::connectionLimit;
    else if (unwelcomed_ >= settings_.maxUnwelcomed)
        why = Refusal::unwelcomedLimit;
    if (why != Refusal::none)
        return nullptr;
    const auto key = keyOf(address);
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.unwelcomed >= settings_.maxUnwelcomedPerAddress) {
        why = Refusal::unwelcomedFromAddress;
        return nullptr;
    }
    if (found == entries_.end())
        found =
            entries_
                .emplace(key,
                         Entry{key, 0, 0,
                               TokenBucket(settings_.addressRateBytesPerSecond, settings_.burstBytes, now)})
                .first;
    Entry& entry = found->second;
    ++entry.connections;
    ++entry.unwelcomed;
    ++connections_;
    ++unwelcomed_;
    return &entry;
}

void SourceAddresses::welcomed(Entry& entry) noexcept {
    --entry.unwelcomed;
    --unwelcomed_;
}

void SourceAddresses::closed(Entry& entry, bool wasWelcomed) noexcept {
    if (!wasWelcomed) {
        --entry.unwelcomed;
        --unwelcomed_;
    }
    --connections_;
    ++closedCount_;
    // Erasing invalidates the caller's entry reference; nothing may use it afterwards.
    if (--entry.connections == 0)
        entries_.erase(entry.key);
}

} // namespace quorlin::relay
