#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quictransport::detail::upnp {

// The most a description or SOAP answer may be, headers included.
inline constexpr std::size_t maxResponse = 64 * 1024;

struct Response {
    int status = 0;
    std::string contentType; // as the header says, parameters included
    std::string body;
};

// One HTTP/1.x answer read from its bytes as they come, by Boost.Beast's parser: interim (1xx)
// answers are passed over, a head whose lines end in a bare LF is taken as if they ended in CRLF,
// a status line without a reason phrase and blanks between a chunk's size and its CRLF are taken
// too, and the answer must be complete within maxResponse bytes, interim answers included. How the
// bytes are cut into pieces changes nothing of what is read.
class ResponseReader {
public:
    enum class State { more, done, failed };
    ResponseReader();
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;
    // The bytes that came next.
    State feed(std::string_view bytes);
    // The server has closed the connection.
    State end();
    // The answer, once done.
    const Response& response() const { return response_; }

private:
    // Hands what came to the parser.
    State read();

    struct Parsing;
    std::unique_ptr<Parsing> parsing_;
    Response response_;
    State state_ = State::more;
};

} // namespace quictransport::detail::upnp
