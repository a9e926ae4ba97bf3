#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

class QObject;

namespace quorlin {

// One host per user session. The first start holds a lock in the session's runtime folder
// ($XDG_RUNTIME_DIR) and listens on a socket beside it; a later start finds the lock held and asks
// the running host, over that socket, to bring its window forward. The lock ends with the process
// that holds it, however that process ends, so a crashed host never keeps the next one out.
class SessionInstance {
public:
    enum class Outcome {
        // This process holds the lock: it is the session's host.
        first,
        // The running host was asked to show its window, and said it did.
        handedOver,
        // Another process holds the lock but did not answer in time.
        noAnswer,
    };

    // How long a later start waits for the running host, which may still be starting, to answer.
    static constexpr std::chrono::seconds answerWait{30};

    // Takes the lock in `folder`, or asks its holder to show its window. Never throws: where the
    // folder cannot hold the lock, the process runs as the first.
    static std::pair<Outcome, std::optional<SessionInstance>>
    claim(const std::filesystem::path& folder, std::chrono::milliseconds wait = answerWait);

    // The session's runtime folder: $XDG_RUNTIME_DIR, else none (then every start runs alone).
    static std::optional<std::filesystem::path> runtimeFolder();

    SessionInstance(SessionInstance&& other) noexcept;
    SessionInstance& operator=(SessionInstance&& other) = delete;
    SessionInstance(const SessionInstance&) = delete;
    SessionInstance& operator=(const SessionInstance&) = delete;
    ~SessionInstance();

    // From the Qt event loop on: `show` runs on the main thread for each later start, which is
    // answered once it has run. Requests that came before this call are answered then.
    void answerLaterStarts(QObject* context, std::function<void()> show);

private:
    SessionInstance(int lock, int listener, std::filesystem::path socket);

    int lock_ = -1;
    int listener_ = -1;
    std::filesystem::path socket_;
};

} // namespace quorlin
