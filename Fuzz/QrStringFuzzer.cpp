// Feeds arbitrary text to the pairing QR reader. The reader may refuse it only with its own
// errors, and whatever it accepts must survive being written as a QR text and read again.

#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto payload = quorlin::PairingPayload::fromQRString(text);
        if (quorlin::PairingPayload::fromQRString(payload.qrString()) != payload)
            std::abort();
    } catch (const quorlin::PairingError&) {
    } catch (const quorlin::DecodingError&) {
    }
    return 0;
}
