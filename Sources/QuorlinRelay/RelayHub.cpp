/*
 * Implements the relay's shared hub. The constructor loads the TLS context and keeps only a
 * SHA-256 digest of the token for admits. log writes to the settings' callback or std::clog, and
 * logLimited caps each kind of line with its own token bucket. shutdownAll closes every connection
 * registered with add.
 */
#include "QuorlinRelay/RelayHub.hpp"

#include "QuorlinRelay/RelayPeer.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::relay {

namespace ssl = boost::asio::ssl;

namespace {

// One-shot digest of the text into 32 bytes.
std::array<std::uint8_t, 32> sha256(std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

// Null makes the relay plain; it is returned when either file is not named.
std::unique_ptr<ssl::context> loadTls(const RelaySettings& settings) {
    if (!settings.tlsCertificateFile || !settings.tlsKeyFile)
        return nullptr;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Turns off SSLv2, SSLv3, TLS 1.0 and TLS 1.1, leaving TLS 1.2 and later.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // An idle connection then holds no TLS read or write buffer (about 34 KiB each otherwise).
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    context->use_certificate_chain_file(*settings.tlsCertificateFile, ec);
    if (ec)
        throw std::runtime_error("cannot load the TLS certificate chain " + *settings.tlsCertificateFile +
                                 ": " + ec.message());
    context->use_private_key_file(*settings.tlsKeyFile, ssl::context::pem, ec);
    if (ec)
        throw std::runtime_error("cannot load the TLS private key " + *settings.tlsKeyFile + ": " +
                                 ec.message());
    return context;
}

// Refusals: a burst of 20 lines, then one a second. Arrivals and ends of proven connections: a
// burst of 200, then 20 a second.
constexpr std::uint64_t refusalLogBurst = 20;
constexpr std::uint64_t refusalLogRate = 1;
constexpr std::uint64_t eventLogBurst = 200;
constexpr std::uint64_t eventLogRate = 20;

} // namespace

// Members are set up in declaration order. tls_ reads settings_, the moved-in copy, and not the
// moved-from parameter.
RelayHub::RelayHub(RelaySettings settings)
    : settings_(std::move(settings)), refusalLog_{TokenBucket(refusalLogRate, refusalLogBurst,
                                                              TokenBucket::Clock::now())},
      eventLog_{TokenBucket(eventLogRate, eventLogBurst, TokenBucket::Clock::now())},
      tls_(loadTls(settings_)) {
    // No digest means admits lets every connection in.
    if (settings_.token)
        tokenDigest_ = sha256(*settings_.token);
}

RelayHub::~RelayHub() = default;

bool RelayHub::admits(std::string_view presented) const noexcept {
    if (!tokenDigest_)
        return true;
    // Digests first, so the comparison takes as long whatever the presented length.
    const auto digest = sha256(presented);
    // Both sides are 32-byte digests, so CRYPTO_memcmp always compares the same length.
    return CRYPTO_memcmp(digest.data(), tokenDigest_->data(), digest.size()) == 0;
}

void RelayHub::log(std::string_view line) const {
    if (settings_.log)
        settings_.log(line);
    else
        std::clog << "quorlin-relay: " << line << std::endl;
}

void RelayHub::logLimited(LimitedLog& kind, std::string_view line) {
    // Each line costs one token; without one, the line is only counted.
    if (!kind.lines.take(1, TokenBucket::Clock::now())) {
        ++kind.dropped;
        return;
    }
    if (kind.dropped == 0) {
        log(line);
        return;
    }
    // The count resets to 0 as it is reported: after 3 dropped lines, the next logged line ends
    // with "(3 similar lines not logged)".
    log(std::string(line) + " (" + std::to_string(std::exchange(kind.dropped, 0)) +
        " similar lines not logged)");
}

void RelayHub::shutdownAll() {
    // shutdown() may end a connection and so change the set: work on a copy.
    const std::vector<RelayPeer*> peers(peers_.begin(), peers_.end());
    for (RelayPeer* peer : peers)
        if (peers_.contains(peer))
            peer->shutdown();
}

} // namespace quorlin::relay
