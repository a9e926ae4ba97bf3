#pragma once

#include "QuorlinCore/Messages/ServiceFrame.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorlin {

// What a client keeps of one service session: the last page, its address, the stream of
// web-socket messages, the last state text and the last error. No kind of frame clears what
// another kind set.
struct ServiceViewState {
    // The text of the last page snapshot.
    std::optional<std::string> html;
    // The address the last snapshot or state frame named.
    std::optional<std::string> url;
    // Every web-socket text message received, oldest first; kept for as long as the session is.
    std::vector<std::string> messages;
    // The text of the last state frame.
    std::optional<std::string> status;
    // The text of the last error frame.
    std::optional<std::string> error;

    // Folds one frame of the session into the state; bytes that are not UTF-8 count as no text.
    void apply(const ServiceFrame& frame);

    bool operator==(const ServiceViewState&) const = default;
};

} // namespace quorlin
