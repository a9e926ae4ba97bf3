/*
 * Converts endpoint ids to and from their other forms. fromSecretKey derives the Ed25519 public
 * key through OpenSSL. fromText reads exactly 2 × size hex digits, and parse throws
 * invalidEndpointId wherever fromText returns nullopt. toText writes lowercase hex, two digits per
 * byte, so its output always reads back through fromText.
 */
#include "QuicTransport/EndpointId.hpp"

#include "QuicTransport/Errors.hpp"
#include "QuicTransport/detail/HexDigit.hpp"

#include <boost/system/system_error.hpp>
#include <openssl/evp.h>

#include <memory>

namespace quictransport {
namespace {

// Frees the OpenSSL key on every path out of fromSecretKey, including the throw after a failed
// public-key read.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

} // namespace

EndpointId EndpointId::fromSecretKey(std::span<const std::uint8_t> secretKey) {
    // A wrong length is refused before OpenSSL is given the buffer.
    if (secretKey.size() != size) {
        throw boost::system::system_error(make_error_code(Errc::invalidSecretKey));
    }
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secretKey.data(), secretKey.size()));
    Bytes publicKey{};
    // length goes in as the buffer's capacity and comes back as the count OpenSSL wrote; anything
    // short of a full key is refused.
    std::size_t length = publicKey.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 ||
        length != publicKey.size()) {
        throw boost::system::system_error(make_error_code(Errc::invalidSecretKey));
    }
    return EndpointId(publicKey);
}

std::optional<EndpointId> EndpointId::fromText(std::string_view text) noexcept {
    if (text.size() != size * 2) {
        return std::nullopt;
    }
    Bytes bytes{};
    for (std::size_t i = 0; i < size; ++i) {
        const int high = detail::hexDigitValue(text[2 * i]);
        const int low = detail::hexDigitValue(text[2 * i + 1]);
        // A negative value marks a character that is not a hex digit, so one bad character rejects
        // the whole text.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For the pair "a3", high is 10 and low is 3, giving 0xa3.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return EndpointId(bytes);
}

EndpointId EndpointId::parse(std::string_view text) {
    if (auto id = fromText(text)) {
        return *id;
    }
    throw boost::system::system_error(make_error_code(Errc::invalidEndpointId));
}

std::string EndpointId::toText() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (const std::uint8_t byte : bytes_) {
        // The high nibble is written first, so 0xa3 becomes "a3", the same order that fromText
        // reads.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

} // namespace quictransport
