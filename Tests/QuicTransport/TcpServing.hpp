#pragma once

// What the tests' small TCP servers share: taking connections one at a time, and writing answers.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string_view>

namespace quictransport::testing {

// Until `stopping`, takes each connection on `listener` in turn, hands it to `serve`, and closes it.
template <typename Serve>
void serveEachConnection(int listener, const std::atomic<bool>& stopping, Serve&& serve) {
    while (!stopping) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        serve(connection);
        ::close(connection);
    }
}

// Writes all of `text` unless the peer goes or the server stops; false when it could not.
inline bool writeAll(int connection, std::string_view text, const std::atomic<bool>& stopping) {
    while (!text.empty()) {
        if (stopping) {
            return false;
        }
        pollfd entry{connection, POLLOUT, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        const auto wrote = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
        if (wrote <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

} // namespace quictransport::testing
