#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>

struct ssl_st;

namespace quorlin {

// Limits and shared pieces of the service proxy's HTTP and WebSocket clients.
struct ServiceNetwork {
    // The most a page may hold: its snapshot frame, Base64 in JSON, stays well below the 16 MiB
    // a frame may carry.
    static constexpr std::size_t maximumPageBytes = 8 * 1024 * 1024;
    // The most one WebSocket message may hold, as the platform's WebSocket tasks allow.
    static constexpr std::size_t maximumMessageBytes = 1024 * 1024;
    // Each step of a connection (resolving, connecting, a handshake, one request) must finish
    // within this, as the platform's default request time-out allows.
    static constexpr std::chrono::seconds stepTimeout{60};
    static constexpr int maximumRedirects = 16;

    // The TLS settings of every https and wss connection: the system's trusted roots and peer
    // verification. Built once; safe to share between threads.
    static boost::asio::ssl::context& tlsContext();

    // Names `host` for SNI on a TLS connection; the OpenSSL error when that fails.
    static boost::system::error_code setServerName(ssl_st* connection, const std::string& host);

    // The text a client is shown for a failed network operation.
    static std::string describe(const boost::system::error_code& error);
};

} // namespace quorlin
