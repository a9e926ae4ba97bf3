// An HTTP answer read by Boost.Beast's parser, which wants whole CRLF lines in the head and one
// answer per parser.
#include "QuicTransport/detail/mapping/ResponseReader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

namespace quictransport::detail::upnp {
namespace {

// The shortest end of a chunked body: its last, empty chunk and the empty line after it.
constexpr std::size_t lastChunkBytes = 5;

// Where the head at the start of `data` ends (past its empty line), its lines ended by CRLF or by
// a bare LF; the search goes on from `from`, where the last one stopped.
std::optional<std::size_t> headEnd(std::string_view data, std::size_t& from) {
    for (auto at = data.find('\n', from); at != std::string_view::npos; at = data.find('\n', at + 1)) {
        auto next = at + 1;
        if (next < data.size() && data[next] == '\r') {
            ++next;
        }
        if (next == data.size()) {
            from = at;
            return std::nullopt;
        }
        if (data[next] == '\n') {
            return next + 1;
        }
    }
    from = data.size();
    return std::nullopt;
}

// `head` with every line ended by CRLF, as the parser wants them.
std::string withCrLf(std::string_view head) {
    std::string result;
    result.reserve(head.size() + 32);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            result += '\r';
        }
        result += head[i];
    }
    return result;
}

} // namespace

struct ResponseReader::Parsing {
    using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;
    std::optional<Parser> parser;
    // What came and the parser has not taken yet.
    std::string pending;
    // Whether the head of the answer under way has been handed to the parser.
    bool headGiven = false;
    // Where the search for that head's end goes on.
    std::size_t headSearch = 0;
    std::size_t received = 0;

    void nextAnswer() {
        parser.emplace();
        // The parser's own bounds, besides ours on all the bytes, keep what it holds small.
        parser->header_limit(static_cast<std::uint32_t>(maxResponse));
        parser->body_limit(maxResponse);
        parser->eager(true);
        headGiven = false;
        headSearch = 0;
    }

    // The answer the parser has read whole, or nothing when it was an interim one.
    std::optional<Response> take() {
        auto& message = parser->get();
        if (message.result_int() / 100 == 1) {
            return std::nullopt;
        }
        Response response;
        response.status = static_cast<int>(message.result_int());
        response.contentType = std::string(message[boost::beast::http::field::content_type]);
        response.body = std::move(message.body());
        parser.reset();
        return response;
    }
};

ResponseReader::ResponseReader() : parsing_(std::make_unique<Parsing>()) {
    parsing_->nextAnswer();
}

ResponseReader::~ResponseReader() = default;

ResponseReader::State ResponseReader::feed(std::string_view bytes) {
    if (state_ != State::more) {
        return state_;
    }
    auto& p = *parsing_;
    // Only bytes within the bound are read; where the answer is not complete by then, it fails.
    const auto room = maxResponse - p.received;
    const bool beyond = bytes.size() > room;
    bytes = bytes.substr(0, room);
    p.received += bytes.size();
    p.pending.append(bytes);
    if (read() == State::more && beyond) {
        state_ = State::failed;
    }
    return state_;
}

ResponseReader::State ResponseReader::read() {
    auto& p = *parsing_;
    while (!p.pending.empty()) {
        if (!p.headGiven) {
            const auto end = headEnd(p.pending, p.headSearch);
            if (!end) {
                return state_;
            }
            p.pending.replace(0, *end, withCrLf(std::string_view(p.pending).substr(0, *end)));
            p.headGiven = true;
        }
        // A chunked body ends in at least the five bytes of "0\r\n\r\n", which stay untaken until
        // the answer is complete; the parser, having begun its last chunk, expects them all when it
        // is given that chunk again, so fewer wait for more.
        if (p.parser->is_header_done() && p.parser->chunked() && p.pending.size() < lastChunkBytes) {
            return state_;
        }
        boost::beast::error_code error;
        const auto taken = p.parser->put(boost::asio::buffer(p.pending), error);
        p.pending.erase(0, taken);
        if (error == boost::beast::http::error::need_more) {
            return state_;
        }
        if (error) {
            return state_ = State::failed;
        }
        if (p.parser->is_done()) {
            if (auto response = p.take()) {
                response_ = std::move(*response);
                return state_ = State::done;
            }
            // "100 Continue" and the like: the answer is still to come.
            p.nextAnswer();
            continue;
        }
        if (taken == 0) {
            return state_;
        }
    }
    return state_;
}

ResponseReader::State ResponseReader::end() {
    if (state_ != State::more) {
        return state_;
    }
    auto& p = *parsing_;
    // Only an answer whose body runs to the end of the connection is completed by it.
    if (!p.headGiven || !p.pending.empty() || !p.parser->got_some()) {
        return state_ = State::failed;
    }
    boost::beast::error_code error;
    p.parser->put_eof(error);
    auto response = !error && p.parser->is_done() ? p.take() : std::nullopt;
    if (!response) {
        return state_ = State::failed;
    }
    response_ = std::move(*response);
    return state_ = State::done;
}

} // namespace quictransport::detail::upnp
