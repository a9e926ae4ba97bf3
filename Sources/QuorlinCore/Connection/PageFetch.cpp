/*
 * Loads a page over HTTP or HTTPS with one GET per URL and follows redirects. fetchPage loops over
 * exchangeOnce, which resolves the host and connects a plain or TLS stream, then hands it to ask
 * for the request and the answer. Each exchange yields either an answer (status, body, Location)
 * or a failure text from ServiceNetwork::describe, and every step has its own
 * ServiceNetwork::stepTimeout.
 */
#include "QuorlinCore/Connection/PageFetch.hpp"

#include "QuorlinCore/Async/AsTuple.hpp"
#include "QuorlinCore/Connection/HostResolution.hpp"
#include "QuorlinCore/Connection/ServiceNetwork.hpp"
#include "QuorlinCore/Connection/ServiceTexts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace quorlin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One exchange's outcome: an answer (status, body, Location), or a failure.
struct Exchange {
    PageResult result;
    std::optional<std::string> location;
};

// These are the statuses that are followed when a Location comes with them; 300, 304 and the rest
// come back as answers.
bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Exchange failed(const boost::system::error_code& error) {
    Exchange exchange;
    exchange.result.failure = ServiceNetwork::describe(error);
    return exchange;
}

// Asks for the page on a connected stream and reads the answer.
template <class Stream> asio::awaitable<Exchange> ask(Stream& stream, const ServiceURL& url) {
    // The request is a GET for the URL's target in HTTP/1.1 (the 11). With Connection: close, each
    // exchange ends its own connection, since the stream lives only for this exchange.
    http::request<http::empty_body> request{http::verb::get, url.target(), 11};
    request.set(http::field::host, url.hostHeader());
    request.set(http::field::user_agent, "Quorlin");
    request.set(http::field::accept, "*/*");
    request.set(http::field::connection, "close");
    beast::get_lowest_layer(stream).expires_after(ServiceNetwork::stepTimeout);
    auto [writeError, written] = co_await http::async_write(stream, request, asTuple);
    if (writeError)
        co_return failed(writeError);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(ServiceNetwork::maximumPageBytes);
    // The timer is armed again so that reading the answer gets a full step of its own, apart from
    // the write.
    beast::get_lowest_layer(stream).expires_after(ServiceNetwork::stepTimeout);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, asTuple);
    Exchange exchange;
    // A body over ServiceNetwork::maximumPageBytes ends the exchange as a failure, never as a
    // cut-off page.
    if (readError == http::error::body_limit)
        co_return failed(readError);
    // A connection that closed before or during the answer counts as a lost connection. It is kept
    // out of the non-HTTP case below so that describe reports it that way.
    const bool connectionEnded =
        readError == http::error::end_of_stream || readError == http::error::partial_message;
    if (readError && !connectionEnded && !parser.is_header_done() &&
        readError.category() == http::make_error_code(http::error::bad_version).category()) {
        // Bytes came that are no HTTP answer: an answer that is not HTTP, not a lost connection.
        exchange.result.status = 0;
        co_return exchange;
    }
    if (readError)
        co_return failed(readError);
    auto response = parser.release();
    exchange.result.status = response.result_int();
    exchange.result.body = std::move(response.body());
    // Only a Location that is present is kept; a redirect status without one ends fetchPage with
    // that answer.
    if (const auto location = response.find(http::field::location); location != response.end()) {
        exchange.location = std::string(location->value());
    }
    co_return exchange;
}

asio::awaitable<Exchange> exchangeOnce(const ServiceURL& url) {
    // One deadline, a step long, bounds the name lookup; the connect and each later step re-arm
    // their own timer.
    const auto deadline = asio::steady_timer::clock_type::now() + ServiceNetwork::stepTimeout;
    auto [resolveError, endpoints] = co_await resolveHost(url.host(), url.port(), deadline);
    if (resolveError)
        co_return failed(resolveError);

    auto executor = co_await asio::this_coro::executor;
    if (!url.isSecure()) {
        beast::tcp_stream stream(executor);
        stream.expires_after(ServiceNetwork::stepTimeout);
        auto [connectError, endpoint] = co_await stream.async_connect(endpoints, asTuple);
        if (connectError)
            co_return failed(connectError);
        co_return co_await ask(stream, url);
    }

    beast::ssl_stream<beast::tcp_stream> stream(executor, ServiceNetwork::tlsContext());
    // The name for SNI and for checking the peer's certificate.
    if (const auto error = ServiceNetwork::setServerName(stream.native_handle(), url.host()))
        co_return failed(error);
    // The certificate must name url.host(), on top of the context's chain verification; a mismatch
    // fails the handshake.
    stream.set_verify_callback(asio::ssl::host_name_verification(url.host()));
    beast::get_lowest_layer(stream).expires_after(ServiceNetwork::stepTimeout);
    auto [connectError, endpoint] =
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asTuple);
    if (connectError)
        co_return failed(connectError);
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, asTuple);
    if (handshakeError)
        co_return failed(handshakeError);
    co_return co_await ask(stream, url);
}

} // namespace

asio::awaitable<PageResult> fetchPage(ServiceURL url) {
    // redirects counts the redirects followed so far. With maximumRedirects at 16, the request
    // made at redirects 16 is the seventeenth. A redirect in its answer gives tooManyRedirects, so
    // at most 16 redirects are followed.
    for (int redirects = 0;; ++redirects) {
        // This is checked on every pass, so a redirect to a URL that fails isHTTP also ends with
        // unsupportedURL.
        if (!url.isHTTP())
            co_return PageResult{std::nullopt, {}, std::string(serviceTexts::unsupportedURL)};
        Exchange exchange = co_await exchangeOnce(url);
        const auto& status = exchange.result.status;
        // A failure (no status), a non-redirect answer and a redirect without Location each end
        // the load as they are.
        if (!status || !isRedirect(*status) || !exchange.location)
            co_return std::move(exchange.result);
        if (redirects == ServiceNetwork::maximumRedirects) {
            co_return PageResult{std::nullopt, {}, std::string(serviceTexts::tooManyRedirects)};
        }
        // When url.resolve gives no next URL for the Location, the load ends with unsupportedURL.
        auto next = url.resolve(*exchange.location);
        if (!next)
            co_return PageResult{std::nullopt, {}, std::string(serviceTexts::unsupportedURL)};
        url = std::move(*next);
    }
}

} // namespace quorlin
