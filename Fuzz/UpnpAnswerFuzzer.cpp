// Feeds arbitrary bytes to the readers of what a gateway sends over HTTP: the answer reader, given
// the bytes whole and then in pieces (which must read the same), and the description reader, given
// the answer it read and the bytes themselves as a description.

#include "QuicTransport/detail/mapping/UpnpClient.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quictransport::detail;

namespace {

upnp::ResponseReader::State readAll(upnp::ResponseReader& reader, std::string_view bytes, std::size_t piece) {
    auto state = upnp::ResponseReader::State::more;
    for (std::size_t at = 0; at < bytes.size() && state == upnp::ResponseReader::State::more; at += piece) {
        state = reader.feed(bytes.substr(at, piece));
    }
    return state == upnp::ResponseReader::State::more ? reader.end() : state;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    upnp::ResponseReader whole;
    upnp::ResponseReader pieces;
    const auto state = readAll(whole, bytes, bytes.size() + 1);
    // Pieces of 1 to 8 bytes, as a trickling gateway sends them.
    const auto piecesState = readAll(pieces, bytes, size == 0 ? 1 : 1 + data[size - 1] % 8);
    if (state != piecesState)
        std::abort();
    static const auto location = *upnp::parseUrl("http://10.1.0.1:5000/rootDesc.xml");
    if (state == upnp::ResponseReader::State::done) {
        const auto& answer = whole.response();
        const auto& again = pieces.response();
        if (answer.status != again.status || answer.body != again.body ||
            answer.contentType != again.contentType || answer.status / 100 == 1 ||
            answer.body.size() > upnp::maxResponse)
            std::abort();
        if (const auto gateway = upnp::parseDescription(location, answer);
            gateway && gateway->control.host != location.host)
            std::abort();
    }
    if (const auto gateway = upnp::parseDescription(location, std::string(bytes));
        gateway && gateway->control.host != location.host)
        std::abort();
    return 0;
}
