#include "QuorlinHost/SessionInstance.hpp"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorlin {

namespace {

constexpr const char* instanceLockName = "quorlin-host.lock";
constexpr const char* instanceSocketName = "quorlin-host.socket";
constexpr std::string_view showRequest = "show\n";
constexpr std::string_view shownAnswer = "shown\n";
// How often a later start looks again while the running host is still binding its socket.
constexpr std::chrono::milliseconds claimRetryInterval{50};
// A request is one short line; anything longer is not one.
constexpr std::size_t longestShowRequest = 64;

bool instanceSocketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Asks the host listening at `address` to show its window; true once it said it did. False when
// nobody listens there (yet), or the host ended before it answered.
bool askToShow(const sockaddr_un& address, std::chrono::steady_clock::time_point deadline) {
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return false;
    std::string received;
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(connection, showRequest.data(), showRequest.size(), MSG_NOSIGNAL) ==
            ssize_t(showRequest.size())) {
        while (received.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{connection, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0)
                break;
            char buffer[longestShowRequest];
            const auto size = ::read(connection, buffer, sizeof buffer);
            if (size <= 0)
                break;
            received.append(buffer, std::size_t(size));
        }
    }
    ::close(connection);
    return received == shownAnswer;
}

} // namespace

std::optional<std::filesystem::path> SessionInstance::runtimeFolder() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (folder == nullptr || *folder == '\0')
        return std::nullopt;
    return std::filesystem::path(folder);
}

std::pair<SessionInstance::Outcome, std::optional<SessionInstance>>
SessionInstance::claim(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    const auto socketPath = folder / instanceSocketName;
    sockaddr_un address{};
    // A folder too deep for a socket's name: every start there runs alone.
    if (!instanceSocketAddress(socketPath, address))
        return {Outcome::first, std::nullopt};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        // Close-on-exec: a terminal's shell that outlives the host must not keep its lock.
        const int lock = ::open((folder / instanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0)
            return {Outcome::first, std::nullopt};
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            // The lock is ours, so a socket left there is that of a host that ended without
            // removing it.
            ::unlink(socketPath.c_str());
            int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (listener >= 0 &&
                (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                 ::listen(listener, SOMAXCONN) != 0)) {
                ::close(listener);
                listener = -1;
            }
            return {Outcome::first, SessionInstance(lock, listener, socketPath)};
        }
        ::close(lock);
        if (askToShow(address, deadline))
            return {Outcome::handedOver, std::nullopt};
        if (std::chrono::steady_clock::now() >= deadline)
            return {Outcome::noAnswer, std::nullopt};
        // The host is still starting (its socket not bound yet), or it has just ended and its
        // lock is free on the next round.
        std::this_thread::sleep_for(claimRetryInterval);
    }
}

SessionInstance::SessionInstance(int lock, int listener, std::filesystem::path socket)
    : lock_(lock), listener_(listener), socket_(std::move(socket)) {}

SessionInstance::SessionInstance(SessionInstance&& other) noexcept
    : lock_(std::exchange(other.lock_, -1)), listener_(std::exchange(other.listener_, -1)),
      socket_(std::move(other.socket_)) {}

SessionInstance::~SessionInstance() {
    if (listener_ >= 0) {
        // Removed while the lock is still held, so that it is never a later host's socket.
        ::unlink(socket_.c_str());
        ::close(listener_);
    }
    if (lock_ >= 0)
        ::close(lock_);
}

void SessionInstance::answerLaterStarts(QObject* context, std::function<void()> show) {
    if (listener_ < 0)
        return;
    auto* incoming = new QSocketNotifier(listener_, QSocketNotifier::Read, context);
    QObject::connect(
        incoming, &QSocketNotifier::activated, context,
        [listener = listener_, context, show = std::move(show)] {
            int connection;
            while ((connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                auto* readable = new QSocketNotifier(connection, QSocketNotifier::Read, context);
                auto received = std::make_shared<std::string>();
                QObject::connect(readable, &QSocketNotifier::activated, context,
                                 [readable, connection, received, show] {
                                     char buffer[longestShowRequest];
                                     const auto size = ::read(connection, buffer, sizeof buffer);
                                     if (size < 0 && errno == EAGAIN)
                                         return;
                                     if (size > 0)
                                         received->append(buffer, std::size_t(size));
                                     const bool complete = received->find('\n') != std::string::npos;
                                     if (size > 0 && !complete && received->size() < longestShowRequest)
                                         return;
                                     if (*received == showRequest) {
                                         show();
                                         [[maybe_unused]] const auto sent =
                                             ::send(connection, shownAnswer.data(), shownAnswer.size(),
                                                    MSG_NOSIGNAL | MSG_DONTWAIT);
                                     }
                                     readable->setEnabled(false);
                                     readable->deleteLater();
                                     ::close(connection);
                                 });
            }
        });
}

} // namespace quorlin
