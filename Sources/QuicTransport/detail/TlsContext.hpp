#pragma once

#include "QuicTransport/EndpointId.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace quictransport::detail {

// What a TLS session needs from the connection it belongs to. The session's user pointer is the
// connection's ngtcp2_crypto_conn_ref, whose user_data points at this interface.
class TlsPeer {
public:
    virtual ngtcp2_conn* nativeConnection() noexcept = 0;
    // Called inside the handshake with the key the peer proved; false aborts the handshake.
    virtual bool acceptPeerKey(const EndpointId& peer) noexcept = 0;

protected:
    ~TlsPeer() = default;
};

struct SessionDeleter {
    void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// The endpoint's GnuTLS credentials: its Ed25519 key as an RFC 7250 raw public key. Shared by
// every session of the endpoint; sessions refuse anything but TLS 1.3 with raw public keys.
class TlsContext {
public:
    TlsContext(std::span<const std::uint8_t> secretKey, const EndpointId& id);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A session for one connection, ready to be handed to ngtcp2. Throws system_error.
    TlsSession createSession(bool server, std::string_view alpn, ngtcp2_crypto_conn_ref* connRef) const;

    // The 44-byte DER SubjectPublicKeyInfo of an Ed25519 key, as raw public keys carry it.
    static constexpr std::size_t ed25519SpkiSize = 44;
    static std::optional<EndpointId> keyFromSpki(std::span<const std::uint8_t> der) noexcept;

private:
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

} // namespace quictransport::detail
