#include "QuorlinCore/Connection/AgentHealth.hpp"

#include "QuorlinCore/Async/AsTuple.hpp"
#include "QuorlinCore/Connection/HostResolution.hpp"
#include "QuorlinCore/Connection/ServiceURL.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace quorlin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<bool> answersHTTP(const ServiceURL& url, std::chrono::milliseconds timeout) {
    // The deadline is fixed once so that resolving, connecting, writing and reading the header all
    // share one budget. For example, with a 2 s timeout, 1.5 s spent resolving leaves 0.5 s for
    // the rest.
    const auto deadline = asio::steady_timer::clock_type::now() + timeout;
    auto [resolveError, endpoints] = co_await resolveHost(url.host(), url.port(), deadline);
    if (resolveError || endpoints.empty())
        co_return false;

    // One deadline for the whole exchange: connecting, asking and reading the answer's header.
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    auto [connectError, endpoint] = co_await stream.async_connect(endpoints, asTuple);
    if (connectError)
        co_return false;

    http::request<http::empty_body> request{http::verb::get, url.target(), 11};
    request.set(http::field::host, url.hostHeader());
    request.set(http::field::user_agent, "Quorlin");
    request.set(http::field::accept, "*/*");
    request.set(http::field::connection, "close");
    auto [writeError, written] = co_await http::async_write(stream, request, asTuple);
    if (writeError)
        co_return false;

    beast::flat_buffer buffer;
    // Only the response header is read, so a large or slow body never delays the probe.
    http::response_parser<http::empty_body> parser;
    auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, asTuple);
    if (readError)
        co_return false;
    const unsigned status = parser.get().result_int();

    // Shutdown errors are ignored because the status is already known.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Any 2xx, 3xx or 4xx counts as answering, because the server replied in HTTP. Codes below 200
    // and 5xx do not count.
    co_return status >= 200 && status <= 499;
}

} // namespace

asio::awaitable<bool> AgentHealth::probeHTTP(std::string baseURL, std::chrono::milliseconds timeout) {
    const auto url = ServiceURL::parse(baseURL);
    if (!url || url->scheme() != "http" || url->host().empty())
        co_return false;
    try {
        co_return co_await answersHTTP(*url, timeout);
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<bool> AgentHealth::probeTCP(std::uint16_t port, std::chrono::milliseconds timeout) {
    try {
        // The stream's own deadline races the connection inside one operation, so the probe
        // completes exactly once, whichever comes first.
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        stream.expires_after(timeout);
        auto [error] =
            co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asTuple);
        beast::error_code ignored;
        stream.socket().close(ignored);
        co_return !error;
    } catch (const std::exception&) {
        co_return false;
    }
}

} // namespace quorlin
