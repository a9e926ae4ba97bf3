// Feeds arbitrary bytes to the readers of what a gateway sends over HTTP: the answer reader, given
// the bytes whole and then in pieces (which must read the same), and the description reader, given
// the answer it read and the bytes themselves as a description.

#include "QuicTransport/detail/mapping/UpnpClient.hpp"

#include <algorithm>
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

const auto location = *upnp::parseUrl("http://10.1.0.1:5000/rootDesc.xml");

// Every service a description gives is on the host it came from, and there are one or two.
bool onItsHost(const upnp::Gateway& gateway) {
    return !gateway.services.empty() && gateway.services.size() <= 2 &&
           std::all_of(gateway.services.begin(), gateway.services.end(),
                       [](const upnp::Service& service) { return service.control.host == location.host; });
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
    if (state == upnp::ResponseReader::State::done) {
        const auto& answer = whole.response();
        const auto& again = pieces.response();
        if (answer.status != again.status || answer.body != again.body ||
            answer.contentType != again.contentType || answer.status / 100 == 1 ||
            answer.body.size() > upnp::maxResponse)
            std::abort();
        if (const auto gateway = upnp::parseDescription(location, answer); gateway && !onItsHost(*gateway))
            std::abort();
    }
    if (const auto gateway = upnp::parseDescription(location, std::string(bytes));
        gateway && !onItsHost(*gateway))
        std::abort();
    return 0;
}
