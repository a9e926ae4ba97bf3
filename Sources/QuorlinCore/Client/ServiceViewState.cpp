/*
 * Folds one service frame at a time into the view state, keeping a frame's bytes as text only when
 * they are valid UTF-8.
 */
#include "QuorlinCore/Client/ServiceViewState.hpp"

#include "QuorlinCore/Coding/Utf8.hpp"

namespace quorlin {
namespace {

std::optional<std::string> strictText(const Bytes& data) {
    const std::string_view text = asText(data);
    if (!utf8::isValid(text))
        return std::nullopt;
    return std::string(text);
}

} // namespace

void ServiceViewState::apply(const ServiceFrame& frame) {
    switch (frame.kind) {
    case ServiceFrameKind::htmlSnapshot:
        // Assigned even when the bytes are invalid, so a bad snapshot replaces the previous page
        // with none.
        html = strictText(frame.data);
        // A snapshot names its page; one without an address leaves none.
        url = frame.url;
        break;
    case ServiceFrameKind::wsText:
        // An invalid message is skipped, so the list holds only decodable ones.
        if (auto text = strictText(frame.data))
            messages.push_back(std::move(*text));
        break;
    case ServiceFrameKind::state:
        status = strictText(frame.data);
        if (frame.url)
            url = frame.url;
        break;
    case ServiceFrameKind::error:
        error = strictText(frame.data);
        break;
    }
}

} // namespace quorlin
