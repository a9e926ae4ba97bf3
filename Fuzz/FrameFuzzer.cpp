// Feeds arbitrary stream bytes through the receive path: cut frames off a buffer in chunks, then
// decode each payload with and without a session key. Every payload body is also sealed under
// that key and decoded, so the message reader behind the seal sees arbitrary text too. The
// in-place cut runs beside the copying one and must give the same payloads.

#include "QuorlinCore/Crypto/MessageCodec.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Transport/MessageFraming.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace quorlin;

namespace {

const SessionCipher& fixedCipher() {
    static const SessionCipher cipher(SymmetricKey(SymmetricKey::Storage{
        0x51, 0x75, 0x6f, 0x72, 0x6c, 0x69, 0x6e, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x6b, 0x65, 0x79,
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));
    return cipher;
}

void decodeExpectingOnlyRefusals(ByteView payload, const SessionCipher* cipher) {
    try {
        const auto frame = MessageCodec::decodeFrame(payload, cipher);
        // What was read must write again: the sender side of the same message.
        (void)frame.message.toJsonText();
        if (frame.authenticated && !cipher)
            std::abort();
    } catch (const PairingError&) {
    } catch (const DecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks how the stream is cut into reads: all at once (0), or chunks of its
    // square, from single bytes to 64 KiB reads that split frames anywhere.
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] == 0 ? size : std::size_t{data[0]} * data[0];
    const ByteView stream(data + 1, size - 1);

    Bytes buffer;
    Bytes inPlaceBuffer;
    std::vector<Bytes> payloads;
    std::size_t inPlaceCount = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto piece = stream.subspan(at, std::min(chunk, stream.size() - at));
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        for (auto& p : MessageFraming::deframe(buffer))
            payloads.push_back(std::move(p));
        inPlaceBuffer.insert(inPlaceBuffer.end(), piece.begin(), piece.end());
        for (auto p : MessageFraming::deframeInPlace(inPlaceBuffer)) {
            if (inPlaceCount >= payloads.size() ||
                !std::equal(p.begin(), p.end(), payloads[inPlaceCount].begin(), payloads[inPlaceCount].end()))
                std::abort();
            ++inPlaceCount;
            try {
                (void)MessageCodec::decodeFrameInPlace(p, &fixedCipher());
            } catch (const PairingError&) {
            } catch (const DecodingError&) {
            }
        }
        if (inPlaceCount != payloads.size() || inPlaceBuffer != buffer)
            std::abort();
        if (buffer.size() > MessageFraming::headerSize + MessageFraming::maxFrameSize)
            std::abort();
    }

    for (const auto& payload : payloads) {
        if (payload.size() > MessageFraming::maxFrameSize)
            std::abort();
        decodeExpectingOnlyRefusals(payload, nullptr);
        decodeExpectingOnlyRefusals(payload, &fixedCipher());
        if (!payload.empty()) {
            Bytes sealed{MessageCodec::sealedFlag};
            fixedCipher().sealAppending(ByteView(payload).subspan(1), sealed);
            decodeExpectingOnlyRefusals(sealed, &fixedCipher());
        }
    }
    return 0;
}
