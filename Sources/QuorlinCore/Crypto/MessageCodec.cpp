/*
 * Frames one message for the wire and reads it back. Encoding settles plain or sealed first, then
 * appends a flag byte and the message text, and when sealing surrounds it with nonce and tag slots
 * and seals them in place. Decoding branches on the flag, opening a sealed box in place and
 * copying it first only when the caller's bytes are read-only.
 */
#include "QuorlinCore/Crypto/MessageCodec.hpp"

#include "QuorlinCore/Crypto/ChaChaPoly.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Messages/TerminalFrameText.hpp"

namespace quorlin::MessageCodec {
namespace {

// A refusal carries no secret and must reach a device that holds no key for this host.
bool mayGoPlain(const QuorlinMessage& message) {
    if (message.kind() == QuorlinMessage::Kind::pairingRequest)
        return true;
    // Responses and approvals pass only as refusals; every other kind must be sealed.
    if (const auto* response = message.get<PairingResponse>())
        return !response->approved;
    if (const auto* approval = message.get<DeviceApproval>())
        return !approval->approved;
    return false;
}

} // namespace

Bytes encode(const QuorlinMessage& message, const SessionCipher* cipher) {
    Bytes payload;
    encodeAppending(message, cipher, payload);
    return payload;
}

void encodeAppending(const QuorlinMessage& message, const SessionCipher* cipher, Bytes& out) {
    // Terminal output, nearly all the traffic, is written straight into `out`; other messages go
    // through the general writer first, whose errors pass through before anything is decided.
    const auto* terminal = message.get<TerminalFrame>();
    std::string text;
    if (!terminal)
        text = message.toJsonText();
    const std::size_t textSize = terminal ? terminalFrameText::size(*terminal) : text.size();

    // Deciding before any byte is written lets sealFailed leave out untouched.
    const bool plain = !cipher || message.kind() == QuorlinMessage::Kind::pairingRequest;
    if (plain && !mayGoPlain(message))
        throw PairingError(PairingError::Case::sealFailed);

    const std::size_t start = out.size();
    try {
        out.reserve(start + 1 + textSize + (plain ? 0 : chaChaPoly::overhead));
        out.push_back(plain ? plainFlag : sealedFlag);
        // The span sealed below starts after the flag, covering this nonce slot, the text and the
        // tag slot.
        if (!plain)
            out.resize(out.size() + chaChaPoly::nonceSize);
        if (terminal)
            terminalFrameText::writeAppending(*terminal, out);
        else
            out.insert(out.end(), text.begin(), text.end());
        if (!plain) {
            out.resize(out.size() + chaChaPoly::tagSize);
            cipher->sealInPlace(std::span(out).subspan(start + 1));
        }
    } catch (...) {
        // Any throw, from reserve, the writer or sealing, truncates back so the caller's earlier
        // bytes survive.
        out.resize(start);
        throw;
    }
}

Frame decodeFrame(ByteView payload, const SessionCipher* cipher) {
    // Only a sealed payload with a cipher is copied; malformed ones fail below without a copy.
    if (!payload.empty() && payload.front() == sealedFlag && cipher) {
        Bytes copy(payload.begin(), payload.end());
        return decodeFrameInPlace(copy, cipher);
    }
    if (payload.empty())
        throw PairingError(PairingError::Case::openFailed);
    if (payload.front() != plainFlag)
        throw PairingError(PairingError::Case::openFailed);
    // Plain frames are read even when a cipher is given and report authenticated false.
    return {QuorlinMessage::fromJsonText(asText(payload.subspan(1))), false};
}

Frame decodeFrame(Bytes&& payload, const SessionCipher* cipher) {
    return decodeFrameInPlace(payload, cipher);
}

Frame decodeFrameInPlace(std::span<std::uint8_t> payload, const SessionCipher* cipher) {
    if (payload.empty())
        throw PairingError(PairingError::Case::openFailed);
    const std::uint8_t flag = payload.front();
    if (flag == plainFlag)
        return {QuorlinMessage::fromJsonText(asText(payload.subspan(1))), false};
    if (flag != sealedFlag || !cipher)
        throw PairingError(PairingError::Case::openFailed);
    // Decrypts over everything after the flag, so the lent buffer holds plaintext afterwards; only
    // this path reports authenticated true.
    const auto plaintext = cipher->openInPlace(payload.subspan(1));
    return {QuorlinMessage::fromJsonText(asText(plaintext)), true};
}

QuorlinMessage decode(ByteView payload, const SessionCipher* cipher) {
    return decodeFrame(payload, cipher).message;
}

} // namespace quorlin::MessageCodec
