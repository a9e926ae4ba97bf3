// Feeds arbitrary messages to the relay's frame reader: whatever decodes must encode back to the
// same bytes, and a send frame rewritten for delivery must decode as the received frame.

#include "QuorlinRelay/Protocol/RelayFrame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace quorlin::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    RelayFrame::Body body;
    try {
        body = RelayFrame::decode(frame);
    } catch (const RelayFrameError&) {
        return 0;
    }
    const auto again = RelayFrame::encode(body);
    if (!std::equal(again.begin(), again.end(), frame.begin(), frame.end()))
        std::abort();
    if (const auto* send = std::get_if<SendDatagramFrame>(&body)) {
        if (send->payload.empty() || send->payload.size() > RelayFrame::maxDatagramPayload)
            std::abort();
        std::vector<std::uint8_t> copy(frame.begin(), frame.end());
        EndpointKey source;
        source.fill(0x5c);
        RelayFrame::rewriteForDelivery(copy, source);
        const auto delivered = std::get<ReceivedDatagramFrame>(RelayFrame::decode(copy));
        if (delivered.source != source || !std::equal(delivered.payload.begin(), delivered.payload.end(),
                                              send->payload.begin(), send->payload.end()))
            std::abort();
    }
    return 0;
}
