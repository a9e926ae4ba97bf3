// Feeds arbitrary datagrams to the STUN reader the relay answers from, and to the response reader
// endpoints use: a request that is accepted is answered, and every answer reads back.

#include "QuorlinRelay/Protocol/StunMessage.hpp"

#include <cstdint>
#include <cstdlib>

using namespace quorlin::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    if (const auto transaction = StunMessage::decodeBindingRequest(datagram)) {
        StunAddress address;
        address.isIpv6 = size % 2 == 1;
        for (std::size_t i = 0; i < address.bytes.size() && i < size; ++i)
            address.bytes[i] = data[size - 1 - i];
        address.port = static_cast<std::uint16_t>(size * 31);
        const auto response = StunMessage::encodeBindingResponse(*transaction, address);
        const auto read = StunMessage::decodeBindingResponse(response);
        if (!read || read->transactionId != *transaction || read->mappedAddress.port != address.port)
            std::abort();
    }
    if (const auto response = StunMessage::decodeBindingResponse(datagram)) {
        const auto again = StunMessage::encodeBindingResponse(response->transactionId, response->mappedAddress);
        const auto read = StunMessage::decodeBindingResponse(again);
        if (!read || read->mappedAddress.port != response->mappedAddress.port)
            std::abort();
    }
    return 0;
}
