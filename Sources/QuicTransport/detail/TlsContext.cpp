#include "QuicTransport/detail/TlsContext.hpp"

#include "QuicTransport/Errors.hpp"

#include <boost/system/system_error.hpp>
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quictransport::detail {
namespace {

// id-Ed25519 SubjectPublicKeyInfo header (RFC 8410): SEQUENCE, AlgorithmIdentifier 1.3.101.112,
// BIT STRING of 33 bytes with no unused bits; the 32 key bytes follow.
constexpr std::array<std::uint8_t, 12> spkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// TLS 1.3 only; AES-128-GCM first because GnuTLS's ChaCha20 is slow on machines with AES
// instructions; X25519 first for the key exchange; raw public keys only; no middlebox
// compatibility records, which QUIC forbids.
constexpr char clientPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-RAWPK";
// The accepting side enforces its own cipher order so AES-128-GCM wins whenever the dialler offers it.
constexpr char serverPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-RAWPK:%SERVER_PRECEDENCE";

[[noreturn]] void fail(Errc code) {
    throw boost::system::system_error(make_error_code(code));
}

ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<TlsPeer*>(ref->user_data)->nativeConnection();
}

// Runs inside the handshake once the peer's certificate message arrived; the signature check
// that proves possession of the key follows in GnuTLS itself.
int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (ref == nullptr || gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    unsigned int count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (peers == nullptr || count != 1) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    const auto key = TlsContext::keyFromSpki({peers[0].data, peers[0].size});
    if (!key || !static_cast<TlsPeer*>(ref->user_data)->acceptPeerKey(*key)) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// Without this a ClientHello that carries no ALPN extension at all would be accepted: GnuTLS's
// "mandatory" flag only rejects a client that offers other protocols. The error becomes alert 120.
int requireAlpn(gnutls_session_t session, unsigned int, unsigned int, unsigned int, const gnutls_datum_t*) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

} // namespace

std::optional<EndpointId> TlsContext::keyFromSpki(std::span<const std::uint8_t> der) noexcept {
    if (der.size() != ed25519SpkiSize || !std::equal(spkiPrefix.begin(), spkiPrefix.end(), der.begin())) {
        return std::nullopt;
    }
    EndpointId::Bytes bytes{};
    std::copy(der.begin() + spkiPrefix.size(), der.end(), bytes.begin());
    return EndpointId(bytes);
}

TlsContext::TlsContext(std::span<const std::uint8_t> secretKey, const EndpointId& id) {
    if (secretKey.size() != EndpointId::size) {
        fail(Errc::invalidSecretKey);
    }
    if (gnutls_certificate_allocate_credentials(&credentials_) != 0) {
        fail(Errc::internalError);
    }
    gnutls_privkey_t privateKey = nullptr;
    if (gnutls_privkey_init(&privateKey) != 0) {
        fail(Errc::internalError);
    }
    // GnuTLS does not derive the public half, so it is passed alongside the seed.
    gnutls_datum_t x{const_cast<unsigned char*>(id.bytes().data()), EndpointId::size};
    gnutls_datum_t k{const_cast<unsigned char*>(secretKey.data()), EndpointId::size};
    if (gnutls_privkey_import_ecc_raw(privateKey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
        gnutls_privkey_deinit(privateKey);
        fail(Errc::invalidSecretKey);
    }

    std::array<std::uint8_t, ed25519SpkiSize> spki{};
    std::copy(spkiPrefix.begin(), spkiPrefix.end(), spki.begin());
    std::copy(id.bytes().begin(), id.bytes().end(), spki.begin() + spkiPrefix.size());
    gnutls_datum_t spkiDatum{spki.data(), static_cast<unsigned int>(spki.size())};
    gnutls_pcert_st pcert{};
    if (gnutls_pcert_import_rawpk_raw(&pcert, &spkiDatum, GNUTLS_X509_FMT_DER, 0, 0) != 0) {
        gnutls_privkey_deinit(privateKey);
        fail(Errc::internalError);
    }
    // From here the credentials own both the certificate and the key.
    if (gnutls_certificate_set_key(credentials_, nullptr, 0, &pcert, 1, privateKey) < 0) {
        gnutls_pcert_deinit(&pcert);
        gnutls_privkey_deinit(privateKey);
        fail(Errc::internalError);
    }
    gnutls_certificate_set_verify_function(credentials_, verifyPeer);
}

TlsContext::~TlsContext() {
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
}

TlsSession TlsContext::createSession(bool server, std::string_view alpn,
                                     ngtcp2_crypto_conn_ref* connRef) const {
    connRef->get_conn = connectionOf;
    gnutls_session_t raw = nullptr;
    const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_TICKETS : GNUTLS_CLIENT) |
                           GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&raw, flags) != 0) {
        fail(Errc::internalError);
    }
    TlsSession session(raw);
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                                  : ngtcp2_crypto_gnutls_configure_client_session(raw);
    if (configured != 0 ||
        gnutls_priority_set_direct(raw, server ? serverPriority : clientPriority, nullptr) != 0 ||
        gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) {
        fail(Errc::internalError);
    }
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned int>(alpn.size())};
    if (gnutls_alpn_set_protocols(raw, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        fail(Errc::internalError);
    }
    if (server) {
        gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
        gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, requireAlpn);
    }
    gnutls_session_set_ptr(raw, connRef);
    return session;
}

} // namespace quictransport::detail
