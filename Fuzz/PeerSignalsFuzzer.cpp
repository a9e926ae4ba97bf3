// Feeds arbitrary bytes to the readers of what a peer sends besides QUIC: candidate messages (from
// DATAGRAM frames) and probes (from any UDP source). Whatever reads writes back the same.

#include "QuicTransport/detail/PeerSignals.hpp"

#include <cstdint>
#include <cstdlib>

using namespace quictransport::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto candidates = decodeCandidates(bytes)) {
        const auto again = decodeCandidates(encodeCandidates(*candidates));
        if (!again || again->addresses != candidates->addresses || again->key != candidates->key)
            std::abort();
    }
    if (looksLikeStun(bytes)) {
        if (const auto probe = peekProbe(bytes)) {
            ProbeKey key{};
            const auto written = encodeProbe(*probe, key);
            const auto read = peekProbe(written);
            if (!read || read->transaction != probe->transaction || !verifyProbe(written, key))
                std::abort();
        }
    }
    return 0;
}
