#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QObject;

namespace quorlin {

// One host per user. The first start holds a lock in the user's runtime folder and listens on a
// socket beside it; a later start finds the lock held and asks the running host, over that socket,
// to bring its window forward on the later start's display. The lock ends with the process that
// holds it, however that process ends, so a crashed host never keeps the next one out. A start that
// can neither take the lock nor ask its holder does not run: two hosts would bind the same endpoint
// and keep their own idea of the pairing identity.
class SessionInstance {
public:
    enum class Outcome {
        // This process holds the lock and listens: it is the user's host.
        first,
        // The running host was asked to show its window, and said it did.
        handedOver,
        // Another process holds the lock but did not answer in time.
        noAnswer,
        // The running host shows its window on another display (`Claim::display`).
        elsewhere,
        // The lock (or its folder, `Claim::path`) cannot be opened (`Claim::error`).
        noLock,
        // This process holds the lock but cannot listen at `Claim::path` (`Claim::error`).
        cannotListen,
        // The private folder (`Claim::path`) is not the user's own, or is open to others.
        folderNotPrivate,
    };

    // Where the lock and socket are: the session's runtime folder, or a folder this program makes.
    struct Folder {
        std::filesystem::path path;
        // True for the folder of the user's own under the temporary folder: `claim` makes it
        // (mode 0700), and refuses it unless the user owns it and it is closed to others.
        bool makePrivate = false;
    };

    // What came of a start: see `claim`.
    struct Claim;

    // How long a later start waits for the running host, which may still be starting, to answer.
    static constexpr std::chrono::seconds answerWait{30};

    // Takes the lock in `folder`, or asks its holder to show its window on `display` (this start's
    // X display, "" when it has none). Never throws.
    static Claim claim(const Folder& folder, std::string_view display,
                       std::chrono::milliseconds wait = answerWait);

    // The user's runtime folder: $XDG_RUNTIME_DIR, else "quorlin-host-<uid>" under $TMPDIR (or /tmp),
    // which a login without a runtime folder (su, startx without pam_systemd) shares.
    static Folder runtimeFolder();

    SessionInstance(SessionInstance&& other) noexcept;
    SessionInstance& operator=(SessionInstance&& other) = delete;
    SessionInstance(const SessionInstance&) = delete;
    SessionInstance& operator=(const SessionInstance&) = delete;
    ~SessionInstance();

    // From the Qt event loop on: `show` runs on the main thread for each later start on this
    // host's display, which is answered once it has run; a later start on another display is told
    // this one. Requests that came before this call are answered then.
    void answerLaterStarts(QObject* context, std::function<void()> show);

private:
    SessionInstance(int lock, int listener, std::filesystem::path socket, std::string display);

    int lock_ = -1;
    int listener_ = -1;
    std::filesystem::path socket_;
    std::string display_;
};

struct SessionInstance::Claim {
    Claim(Outcome what, std::filesystem::path where = {}, int why = 0, std::string on = {});

    Outcome outcome;
    // With `first`: the lock and listener, held until this ends.
    std::optional<SessionInstance> instance;
    std::filesystem::path path;
    // errno of the step that failed.
    int error = 0;
    std::string display;
};

} // namespace quorlin
