// An HTTP answer read by Boost.Beast's parser, which wants whole CRLF lines in the head, a reason
// phrase's space in the status line, nothing between a chunk's size and its CRLF, and one answer
// per parser. Embedded servers write all three otherwise; what they mean is plain, so it is put
// the parser's way before the parser sees it, and everything else is left for it to judge.
#include "QuicTransport/detail/mapping/ResponseReader.hpp"

#include "QuicTransport/detail/HexDigit.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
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

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// `head` with every line ended by CRLF, and a status line that ends after its code ("HTTP/1.1 200")
// given the space before an empty reason phrase.
std::string standardHead(std::string_view head) {
    std::string result;
    result.reserve(head.size() + 32);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            result += '\r';
        }
        result += head[i];
    }
    // "HTTP/d.d ddd", 12 bytes, and the line's end right after it; any other status line is the
    // parser's to take or refuse.
    constexpr std::size_t codeEnd = 12;
    if (result.size() >= codeEnd + 2 && result.compare(0, 5, "HTTP/") == 0 && isDigit(result[5]) &&
        result[6] == '.' && isDigit(result[7]) && result[8] == ' ' && isDigit(result[9]) &&
        isDigit(result[10]) && isDigit(result[11]) && result.compare(codeEnd, 2, "\r\n") == 0) {
        result.insert(codeEnd, 1, ' ');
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
    // For a chunked body: where in `pending` the next chunk-size line begins that has not been
    // looked at; nothing once the last chunk's line has been, or for any other body.
    std::optional<std::size_t> chunkLine;
    // Where the search for that line's end goes on.
    std::size_t chunkSearch = 0;
    std::size_t received = 0;

    // How much of `pending` the parser may have: up to the next chunk-size line that is not whole
    // yet. Each whole one is put the parser's way first (blanks after the size taken out) and tells
    // where the next one begins. A line this cannot read is left as it is, and so is the rest: the
    // parser refuses what is wrong with it.
    std::size_t ready() {
        while (chunkLine && *chunkLine < pending.size()) {
            const auto start = *chunkLine;
            auto lineFeed = pending.find('\n', std::max(start, chunkSearch));
            if (lineFeed == std::string::npos) {
                chunkSearch = pending.size();
                return start;
            }
            chunkSearch = 0;
            std::size_t size = 0;
            auto at = start;
            for (; at < lineFeed && hexDigitValue(pending[at]) >= 0 && size <= maxResponse; ++at) {
                size = size * 16 + static_cast<std::size_t>(hexDigitValue(pending[at]));
            }
            // Only a size within the bound, on a line that CRLF ends, is read here.
            if (at == start || size > maxResponse || pending[lineFeed - 1] != '\r') {
                chunkLine.reset();
                break;
            }
            auto blanks = at;
            while (pending[blanks] == ' ' || pending[blanks] == '\t') {
                ++blanks;
            }
            if (blanks == lineFeed - 1) {
                pending.erase(at, blanks - at);
                lineFeed -= blanks - at;
            }
            if (size == 0) {
                chunkLine.reset(); // the trailer and the end follow
                break;
            }
            // Past the chunk's data and the CRLF after it.
            chunkLine = lineFeed + 1 + size + 2;
        }
        return pending.size();
    }

    // `taken` bytes at the front of `pending` went to the parser.
    void took(std::size_t taken) {
        pending.erase(0, taken);
        if (chunkLine) {
            *chunkLine -= taken;
            chunkSearch = chunkSearch > taken ? chunkSearch - taken : 0;
        }
    }

    void nextAnswer() {
        parser.emplace();
        // The parser's own bounds, besides ours on all the bytes, keep what it holds small.
        parser->header_limit(static_cast<std::uint32_t>(maxResponse));
        parser->body_limit(maxResponse);
        parser->eager(true);
        headGiven = false;
        headSearch = 0;
        chunkLine.reset();
        chunkSearch = 0;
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
        std::size_t give = 0;
        const bool headNow = !p.headGiven;
        if (headNow) {
            const auto end = headEnd(p.pending, p.headSearch);
            if (!end) {
                return state_;
            }
            const auto head = standardHead(std::string_view(p.pending).substr(0, *end));
            p.pending.replace(0, *end, head);
            p.headGiven = true;
            // The head alone, so that a chunked body's first line is looked at before the parser
            // has it.
            give = head.size();
        } else {
            give = p.ready();
        }
        // A chunked body ends in at least the five bytes of "0\r\n\r\n", which stay untaken until
        // the answer is complete; the parser, having begun its last chunk, expects them all when it
        // is given that chunk again, so fewer wait for more.
        if (p.parser->is_header_done() && p.parser->chunked() && p.pending.size() < lastChunkBytes) {
            return state_;
        }
        if (give == 0) {
            return state_;
        }
        boost::beast::error_code error;
        const auto taken = p.parser->put(boost::asio::buffer(p.pending.data(), give), error);
        p.took(taken);
        if (headNow && !error && p.parser->is_header_done() && p.parser->chunked()) {
            p.chunkLine = 0;
        }
        if (error == boost::beast::http::error::need_more) {
            if (headNow) {
                return state_ = State::failed; // the whole head was there
            }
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
