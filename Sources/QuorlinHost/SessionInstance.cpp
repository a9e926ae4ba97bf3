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
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorlin {

namespace {

constexpr const char* instanceLockName = "quorlin-host.lock";
constexpr const char* instanceSocketName = "quorlin-host.socket";
// A request is "show", then a space and the later start's display when it has one.
constexpr std::string_view showRequest = "show";
constexpr std::string_view shownAnswer = "shown";
// The running host's answer to a start on another display: this, a space and its own display.
constexpr std::string_view elsewhereAnswer = "elsewhere";
// How often a later start looks again while the running host is still binding its socket.
constexpr std::chrono::milliseconds claimRetryInterval{50};
// A request or answer is one short line; anything longer is not one.
constexpr std::size_t longestLine = 64;
// Leaves room in a line for the word before a display.
constexpr std::size_t longestDisplay = 48;

// The X server a display name stands for, so that ":52", ":52.0" and "unix:52" are one: "unix" is
// the local socket, which a name without a host means too, and the screen does not tell servers
// apart. "" for a name that cannot go into a line (none, too long, or with blanks).
std::string serverOf(std::string_view display) {
    if (display.starts_with("unix:"))
        display.remove_prefix(4);
    if (const auto colon = display.rfind(':'); colon != std::string_view::npos) {
        if (const auto dot = display.find('.', colon); dot != std::string_view::npos)
            display = display.substr(0, dot);
    }
    if (display.size() > longestDisplay)
        return {};
    for (const char c : display) {
        if (static_cast<unsigned char>(c) <= ' ')
            return {};
    }
    return std::string(display);
}

// `word`, then a space and `display` when there is one, and the line's end.
std::string line(std::string_view word, const std::string& display) {
    std::string text(word);
    if (!display.empty())
        text.append(" ").append(display);
    return text.append("\n");
}

// The display of a line that is `word`, alone or with a display after a space; none for any other
// line. `text` ends with the line's end.
std::optional<std::string> displayOf(std::string_view text, std::string_view word) {
    if (!text.ends_with('\n') || !text.starts_with(word))
        return std::nullopt;
    text = text.substr(word.size(), text.size() - word.size() - 1);
    if (text.empty())
        return std::string();
    if (!text.starts_with(' ') || text.size() == 1)
        return std::nullopt;
    text.remove_prefix(1);
    if (serverOf(text) != text)
        return std::nullopt;
    return std::string(text);
}

bool instanceSocketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// The lock, read-write; read-only where writing is refused (a lock file left by a start as another
// user, who made it readable to all), since flock works on either. -1 with errno when neither.
int openLock(const std::filesystem::path& path) {
    // Close-on-exec: a terminal's shell that outlives the host must not keep its lock.
    const int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS))
        return lock;
    const int refused = errno;
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No file to read: the folder refused its making, which is the reason to give.
    if (readOnly < 0 && errno == ENOENT)
        errno = refused;
    return readOnly;
}

// Makes the user's private folder, or checks the one that is there: a directory (not a link to
// one) of this user's, closed to others, since whoever may write into it could take the lock.
// 0 when it is fit, else errno of the making, or -1 when it is not private.
int makePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return -1;
    return 0;
}

// Asks the host listening at `address` to show its window on `display`; its answer line, or none
// when nobody listens there (yet), or the host ended before it answered.
std::optional<std::string> askToShow(const sockaddr_un& address, const std::string& display,
                                     std::chrono::steady_clock::time_point deadline) {
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return std::nullopt;
    const std::string request = line(showRequest, display);
    std::string received;
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(connection, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        while (received.find('\n') == std::string::npos && received.size() < longestLine) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{connection, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) <= 0)
                break;
            char buffer[longestLine];
            const auto size = ::read(connection, buffer, sizeof buffer);
            if (size <= 0)
                break;
            received.append(buffer, std::size_t(size));
        }
    }
    ::close(connection);
    if (received.find('\n') == std::string::npos)
        return std::nullopt;
    return received;
}

} // namespace

SessionInstance::Folder SessionInstance::runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
        return {runtime, false};
    const char* temporary = std::getenv("TMPDIR");
    const std::filesystem::path parent =
        temporary != nullptr && *temporary == '/' ? std::filesystem::path(temporary) : "/tmp";
    return {parent / ("quorlin-host-" + std::to_string(::geteuid())), true};
}

SessionInstance::Claim SessionInstance::claim(const Folder& folder, std::string_view display,
                                              std::chrono::milliseconds wait) {
    const std::string server = serverOf(display);
    if (folder.makePrivate) {
        if (const int problem = makePrivateFolder(folder.path); problem == -1)
            return {Outcome::folderNotPrivate, folder.path};
        else if (problem != 0)
            return {Outcome::noLock, folder.path, problem};
    }
    const auto socketPath = folder.path / instanceSocketName;
    const auto lockPath = folder.path / instanceLockName;
    sockaddr_un address{};
    if (!instanceSocketAddress(socketPath, address))
        return {Outcome::cannotListen, socketPath, ENAMETOOLONG};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const int lock = openLock(lockPath);
        if (lock < 0)
            return {Outcome::noLock, lockPath, errno};
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            // The lock is ours, so a socket left there is that of a host that ended without
            // removing it. What cannot be removed (a directory, a socket in a folder that lets
            // only its owner remove it) would keep every later start from reaching this host.
            int failure = ::unlink(socketPath.c_str()) != 0 && errno != ENOENT ? errno : 0;
            const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (failure == 0 &&
                (listener < 0 ||
                 ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                 ::listen(listener, SOMAXCONN) != 0))
                failure = errno;
            if (failure != 0) {
                if (listener >= 0)
                    ::close(listener);
                ::close(lock);
                return {Outcome::cannotListen, socketPath, failure};
            }
            Claim first(Outcome::first);
            first.instance.emplace(SessionInstance(lock, listener, socketPath, server));
            return first;
        }
        ::close(lock);
        if (const auto answer = askToShow(address, server, deadline)) {
            if (*answer == line(shownAnswer, {}))
                return {Outcome::handedOver};
            if (auto elsewhere = displayOf(*answer, elsewhereAnswer); elsewhere && !elsewhere->empty())
                return {Outcome::elsewhere, {}, 0, std::move(*elsewhere)};
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return {Outcome::noAnswer};
        // The host is still starting (its socket not bound yet), or it has just ended and its
        // lock is free on the next round.
        std::this_thread::sleep_for(claimRetryInterval);
    }
}

SessionInstance::Claim::Claim(Outcome what, std::filesystem::path where, int why, std::string on)
    : outcome(what), path(std::move(where)), error(why), display(std::move(on)) {}

SessionInstance::SessionInstance(int lock, int listener, std::filesystem::path socket, std::string display)
    : lock_(lock), listener_(listener), socket_(std::move(socket)), display_(std::move(display)) {}

SessionInstance::SessionInstance(SessionInstance&& other) noexcept
    : lock_(std::exchange(other.lock_, -1)), listener_(std::exchange(other.listener_, -1)),
      socket_(std::move(other.socket_)), display_(std::move(other.display_)) {}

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
        [listener = listener_, context, show = std::move(show), display = display_] {
            int connection;
            while ((connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                auto* readable = new QSocketNotifier(connection, QSocketNotifier::Read, context);
                auto received = std::make_shared<std::string>();
                QObject::connect(readable, &QSocketNotifier::activated, context,
                                 [readable, connection, received, show, display] {
                                     char buffer[longestLine];
                                     const auto size = ::read(connection, buffer, sizeof buffer);
                                     if (size < 0 && errno == EAGAIN)
                                         return;
                                     if (size > 0)
                                         received->append(buffer, std::size_t(size));
                                     const bool complete = received->find('\n') != std::string::npos;
                                     if (size > 0 && !complete && received->size() < longestLine)
                                         return;
                                     if (const auto wanted = displayOf(*received, showRequest)) {
                                         // A start that names no display, or a host that has none, cannot be
                                         // told apart from one on this display.
                                         std::string answer;
                                         if (wanted->empty() || display.empty() || *wanted == display) {
                                             show();
                                             answer = line(shownAnswer, {});
                                         } else {
                                             answer = line(elsewhereAnswer, display);
                                         }
                                         [[maybe_unused]] const auto sent =
                                             ::send(connection, answer.data(), answer.size(),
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
