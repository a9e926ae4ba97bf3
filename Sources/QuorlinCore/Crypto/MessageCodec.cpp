#include "QuorlinCore/Crypto/MessageCodec.hpp"

#include "QuorlinCore/Crypto/ChaChaPoly.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"

namespace quorlin::MessageCodec {
namespace {

// A refusal carries no secret and must reach a device that holds no key for this host.
bool mayGoPlain(const QuorlinMessage& message) {
    if (message.kind() == QuorlinMessage::Kind::pairingRequest)
        return true;
    if (const auto* response = message.get<PairingResponse>())
        return !response->approved;
    if (const auto* approval = message.get<DeviceApproval>())
        return !approval->approved;
    return false;
}

} // namespace

Bytes encode(const QuorlinMessage& message, const SessionCipher* cipher) {
    const std::string text = message.toJsonText();
    Bytes payload;
    if (!cipher || message.kind() == QuorlinMessage::Kind::pairingRequest) {
        if (!mayGoPlain(message))
            throw PairingError(PairingError::Case::sealFailed);
        payload.reserve(1 + text.size());
        payload.push_back(plainFlag);
        payload.insert(payload.end(), text.begin(), text.end());
        return payload;
    }
    payload.reserve(1 + text.size() + chaChaPoly::overhead);
    payload.push_back(sealedFlag);
    cipher->sealAppending(asBytes(text), payload);
    return payload;
}

Frame decodeFrame(ByteView payload, const SessionCipher* cipher) {
    if (!payload.empty() && payload.front() == sealedFlag && cipher) {
        return decodeFrame(Bytes(payload.begin(), payload.end()), cipher);
    }
    if (payload.empty())
        throw PairingError(PairingError::Case::openFailed);
    if (payload.front() != plainFlag)
        throw PairingError(PairingError::Case::openFailed);
    return {QuorlinMessage::fromJsonText(asText(payload.subspan(1))), false};
}

Frame decodeFrame(Bytes&& payload, const SessionCipher* cipher) {
    if (payload.empty())
        throw PairingError(PairingError::Case::openFailed);
    const std::uint8_t flag = payload.front();
    if (flag == plainFlag)
        return {QuorlinMessage::fromJsonText(asText(ByteView(payload).subspan(1))), false};
    if (flag != sealedFlag || !cipher)
        throw PairingError(PairingError::Case::openFailed);
    const auto plaintext = cipher->openInPlace(std::span(payload).subspan(1));
    return {QuorlinMessage::fromJsonText(asText(plaintext)), true};
}

QuorlinMessage decode(ByteView payload, const SessionCipher* cipher) {
    return decodeFrame(payload, cipher).message;
}

} // namespace quorlin::MessageCodec
