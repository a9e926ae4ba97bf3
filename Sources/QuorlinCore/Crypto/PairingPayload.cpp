/*
 * Writes and reads the pairing payload as JSON, and as QR text made of a prefix and standard
 * Base64 of that JSON. Reading a scanned text checks the prefix, trims Unicode white space at both
 * ends of the rest, undoes percent escapes when they yield UTF-8, then tries standard Base64
 * before the URL-safe alphabet with restored padding. make and fromJson go through the one
 * constructor, which fills an absent relay posture from the address.
 */
#include "QuorlinCore/Crypto/PairingPayload.hpp"

#include "QuorlinCore/Coding/Base64.hpp"
#include "QuorlinCore/Coding/Utf8.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"

#include <algorithm>
#include <optional>

namespace quorlin {
namespace {

// White space and line breaks as Unicode defines them: the separators (Zs, Zl, Zp), tab, and
// the line-break controls U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // Together with the cases above, U+2000 to U+200A completes the space separators.
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point of the well-formed sequence starting at text[0] and its length, or nothing.
// Only used on the characters trimming looks at, all below U+10000.
std::optional<std::pair<char32_t, std::size_t>> leadingCodePoint(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80)
        return std::pair{char32_t{b0}, std::size_t{1}};
    std::size_t length = 0;
    // Only two- and three-byte leads decode; a four-byte lead or stray continuation byte yields
    // nothing and ends trimming.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
    } else {
        return std::nullopt;
    }
    // Truncated or malformed sequences are rejected before decoding, so they stop trimming rather
    // than being taken for spaces.
    if (text.size() < length || !utf8::isValid(text.substr(0, length)))
        return std::nullopt;
    // Worked: U+00A0 is C2 A0; 0xC2 & 0x1F = 0x02, then (0x02 << 6) | (0xA0 & 0x3F) = 0xA0.
    char32_t c = b0 & (length == 2 ? 0x1F : 0x0F);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return std::pair{c, length};
}

std::string_view trimmed(std::string_view text) {
    while (true) {
        const auto first = leadingCodePoint(text);
        if (!first || !isWhitespaceOrNewline(first->first))
            break;
        text.remove_prefix(first->second);
    }
    while (!text.empty()) {
        // The last sequence starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        // Steps back at most two continuation bytes, the most a three-byte sequence has; a longer
        // run finds no lead and ends trimming.
        while (start > 0 && text.size() - start < 3 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto last = leadingCodePoint(text.substr(start));
        // The sequence must end exactly at the text's end, else the trailing bytes are not one
        // code point and trimming stops.
        if (!last || start + last->second != text.size() || !isWhitespaceOrNewline(last->first))
            break;
        text.remove_suffix(last->second);
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding as URL handling does it: nothing when an escape is malformed or the result
// is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after the percent sign: a trailing "%4" has i + 2 equal
        // to the size and yields nothing.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Worked: "%2B" gives 2 * 16 + 11 = 43, the byte '+'.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Escapes can form multi-byte sequences, so UTF-8 is checked on the whole result, not per
    // escape.
    if (!utf8::isValid(out))
        return std::nullopt;
    return out;
}

std::optional<Bytes> decodeBase64Leniently(std::string text) {
    // Spaces go back to '+' first, since URL form handling turns '+' into a space; standard Base64
    // is tried before changing the alphabet.
    std::replace(text.begin(), text.end(), ' ', '+');
    if (auto bytes = base64::decode(text))
        return bytes;
    // The URL-safe alphabet, possibly without its padding.
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    // Restores padding to a multiple of four: a 22-character body gets (4 - 2) % 4 = 2 '=' signs,
    // a 24-character one none.
    text.append((4 - text.size() % 4) % 4, '=');
    return base64::decode(text);
}

} // namespace

// The posture initializer reads the already built nodeAddress member, which holds because
// nodeAddress is declared before configuredRelayPosture.
PairingPayload::PairingPayload(Uuid id, std::string name, Bytes key, IrohNodeAddress address,
                               std::optional<std::string> token,
                               std::optional<ConfiguredRelayPosture> posture, std::string session)
    : hostID(id), hostName(std::move(name)), publicKey(std::move(key)), nodeAddress(std::move(address)),
      relayAuthToken(std::move(token)), configuredRelayPosture(posture.value_or(defaultPosture(nodeAddress))),
      sessionToken(std::move(session)) {}

PairingPayload PairingPayload::make(Uuid hostID, std::string hostName, Bytes publicKey,
                                    IrohNodeAddress nodeAddress, std::optional<std::string> relayAuthToken,
                                    std::optional<ConfiguredRelayPosture> configuredRelayPosture,
                                    std::string sessionToken) {
    return {hostID,
            std::move(hostName),
            std::move(publicKey),
            std::move(nodeAddress),
            std::move(relayAuthToken),
            configuredRelayPosture,
            std::move(sessionToken)};
}

ConfiguredRelayPosture PairingPayload::defaultPosture(const IrohNodeAddress& nodeAddress) {
    return nodeAddress.relayURL ? ConfiguredRelayPosture::n0Default : ConfiguredRelayPosture::directOnly;
}

Bytes PairingPayload::encoded() const {
    return toBytes(json::dump(toJson()));
}

PairingPayload PairingPayload::decode(ByteView bytes) {
    return json::read<PairingPayload>(json::parse(asText(bytes)));
}

std::string PairingPayload::qrString() const {
    return std::string(qrPrefix) + base64::encode(encoded());
}

PairingPayload PairingPayload::fromQRString(std::string_view text) {
    // The prefix must start the text exactly; white space before it is not trimmed, only that
    // after it.
    if (!text.starts_with(qrPrefix))
        throw PairingError(PairingError::Case::invalidQR);
    std::string body(trimmed(text.substr(qrPrefix.size())));
    // Malformed escapes or non-UTF-8 results leave the body as it was for the Base64 attempts.
    if (body.find('%') != std::string::npos) {
        if (auto decoded = percentDecoded(body))
            body = std::move(*decoded);
    }
    const auto bytes = decodeBase64Leniently(std::move(body));
    if (!bytes)
        throw PairingError(PairingError::Case::invalidQR);
    return decode(*bytes);
}

bool PairingPayload::identifiesSamePairing(const PairingPayload& other) const {
    return hostID == other.hostID && publicKey == other.publicKey && sessionToken == other.sessionToken;
}

Json PairingPayload::toJson() const {
    return json::ObjectWriter()
        .set("hostID", hostID)
        .set("hostName", hostName)
        .set("publicKey", publicKey)
        .set("nodeAddress", nodeAddress)
        .set("relayAuthToken", relayAuthToken)
        .set("configuredRelayPosture", configuredRelayPosture)
        .set("sessionToken", sessionToken)
        .take();
}

PairingPayload PairingPayload::fromJson(const Json& value) {
    const json::ObjectReader r(value);
    auto hostID = r.required<Uuid>("hostID");
    auto hostName = r.required<std::string>("hostName");
    auto publicKey = r.required<Bytes>("publicKey");
    auto nodeAddress = r.required<IrohNodeAddress>("nodeAddress");
    auto relayAuthToken = r.optional<std::string>("relayAuthToken");
    // An absent posture stays absent so make derives it from the address just read; only
    // relayAuthToken and the posture may be missing.
    const auto posture = r.optional<ConfiguredRelayPosture>("configuredRelayPosture");
    auto sessionToken = r.required<std::string>("sessionToken");
    return make(hostID, std::move(hostName), std::move(publicKey), std::move(nodeAddress),
                std::move(relayAuthToken), posture, std::move(sessionToken));
}

} // namespace quorlin
