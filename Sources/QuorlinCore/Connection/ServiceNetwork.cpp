/*
 * Holds the TLS context, server-name setup and error wording shared by the service proxy's network
 * clients. tlsContext builds one client context on first use. setServerName sets SNI through
 * OpenSSL and turns a failure into an SSL-category error code. describe maps error codes to the
 * texts in serviceTexts and falls back to the code's own message.
 */
#include "QuorlinCore/Connection/ServiceNetwork.hpp"

#include "QuorlinCore/Connection/ServiceTexts.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quorlin {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::ssl::context& ServiceNetwork::tlsContext() {
    // This is a function-local static, built on the first call; C++ makes that initialisation
    // thread-safe.
    static asio::ssl::context context = [] {
        asio::ssl::context made(asio::ssl::context::tls_client);
        made.set_default_verify_paths();
        made.set_verify_mode(asio::ssl::verify_peer);
        return made;
    }();
    return context;
}

boost::system::error_code ServiceNetwork::setServerName(ssl_st* connection, const std::string& host) {
    // The OpenSSL macro for this casts in C style; this is its expansion.
    if (SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str())) == 1) {
        return {};
    }
    // SSL_ctrl gives 1 when the name was set. Otherwise the oldest error in this thread's OpenSSL
    // error queue becomes the code.
    return {static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()};
}

std::string ServiceNetwork::describe(const boost::system::error_code& error) {
    using namespace serviceTexts;
    // Order matters here: the specific codes come before the category checks at the end.
    // body_limit, end_of_stream and partial_message are HTTP parser codes, and they would
    // otherwise be reported as a bad server response.
    if (error == asio::error::connection_refused || error == asio::error::network_unreachable ||
        error == asio::error::host_unreachable) {
        return std::string(cannotConnect);
    }
    // beast::error::timeout is what a tcp_stream reports when its expires_after time runs out.
    if (error == asio::error::timed_out || error == beast::error::timeout)
        return std::string(timedOut);
    if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
        error == asio::error::no_data || error == asio::error::no_recovery) {
        return std::string(hostNotFound);
    }
    if (error == beast::http::error::body_limit)
        return std::string(pageTooLarge);
    if (error == beast::websocket::error::message_too_big)
        return std::string(messageTooLarge);
    if (error == beast::websocket::error::closed)
        return std::string(closedByService);
    if (error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::error::broken_pipe || error == asio::error::connection_aborted ||
        error == asio::ssl::error::stream_truncated || error == beast::http::error::end_of_stream ||
        error == beast::http::error::partial_message) {
        return std::string(connectionLost);
    }
    if (error.category() == asio::error::get_ssl_category())
        return std::string(secureConnectionFailed);
    if (error.category() == beast::http::make_error_code(beast::http::error::bad_version).category() ||
        error.category() ==
            beast::websocket::make_error_code(beast::websocket::error::upgrade_declined).category()) {
        return std::string(badServerResponse);
    }
    return error.message();
}

} // namespace quorlin
