#pragma once

// What the tests' small TCP servers share: taking connections one at a time, writing answers, a
// server on loopback, and the percent-encoding of what pages are asked for and echo.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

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

// A TCP server on loopback, at a port the kernel picks, that hands each connection in turn to
// `serve` on a thread of its own until it is destroyed.
class LoopbackTcpServer {
public:
    using Serve = std::function<void(int connection, const std::atomic<bool>& stopping)>;

    explicit LoopbackTcpServer(Serve serve) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("loopback server");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            serveEachConnection(listener_, stopping_, [&](int connection) { serve(connection, stopping_); });
        });
    }
    ~LoopbackTcpServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every byte but letters and digits as %XX.
inline std::string percentEncoded(const std::string& text) {
    std::string result;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            result += c;
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            result += escape;
        }
    }
    return result;
}

inline std::string percentDecoded(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

} // namespace quictransport::testing
