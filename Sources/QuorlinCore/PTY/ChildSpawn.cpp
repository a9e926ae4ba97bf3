/*
 * Wraps posix_spawn file actions and attributes so that each is destroyed with its owner, but only
 * if its initialisation succeeded. Also builds the null-terminated argv and envp arrays that
 * posix_spawn takes, and reads the host's environment. A caller checks status(), adds actions and
 * attributes, then passes get() and data() to posix_spawn. The strings behind a CStringArray must
 * stay alive until that call returns.
 */
#include "QuorlinCore/PTY/ChildSpawn.hpp"

#include <csignal>
#include <cstring>

// POSIX defines environ but no standard header declares it, so it is declared here.
extern char** environ;

namespace quorlin {

SpawnFileActions::SpawnFileActions() : status_(posix_spawn_file_actions_init(&actions_)) {}

// Destroying an object whose init failed is undefined, hence the status check.
SpawnFileActions::~SpawnFileActions() {
    if (status_ == 0)
        posix_spawn_file_actions_destroy(&actions_);
}

int SpawnFileActions::addOpen(int fd, const std::string& path, int flags, mode_t mode) {
    return posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode);
}

int SpawnFileActions::addDup2(int from, int to) {
    return posix_spawn_file_actions_adddup2(&actions_, from, to);
}

int SpawnFileActions::addClose(int fd) {
    return posix_spawn_file_actions_addclose(&actions_, fd);
}

int SpawnFileActions::addCloseFrom(int lowest) {
    return posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
}

int SpawnFileActions::addChdir(const std::string& path) {
    return posix_spawn_file_actions_addchdir_np(&actions_, path.c_str());
}

SpawnAttributes::SpawnAttributes() : status_(posix_spawnattr_init(&attributes_)) {}

SpawnAttributes::~SpawnAttributes() {
    if (status_ == 0)
        posix_spawnattr_destroy(&attributes_);
}

int SpawnAttributes::configureForChild(short extraFlags) {
    // The child gets an empty mask so that it does not inherit signals blocked in the spawning
    // thread.
    sigset_t empty;
    sigemptyset(&empty);
    if (int rc = posix_spawnattr_setsigmask(&attributes_, &empty); rc != 0)
        return rc;

    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored dispositions survive exec, so these signals are set back to default in case the host
    // ignores any of them.
    for (int signalNumber :
         {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGCHLD, SIGWINCH}) {
        sigaddset(&defaults, signalNumber);
    }
    if (int rc = posix_spawnattr_setsigdefault(&attributes_, &defaults); rc != 0)
        return rc;

    // The mask and default sets take effect only when these flags are set; the caller's extraFlags
    // are OR-ed in.
    auto flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags);
    return posix_spawnattr_setflags(&attributes_, flags);
}

CStringArray::CStringArray(const std::vector<std::string>& strings) {
    pointers_.reserve(strings.size() + 1);
    // posix_spawn takes non-const pointers for historical reasons; it never writes through them.
    for (const auto& s : strings)
        pointers_.push_back(const_cast<char*>(s.c_str()));
    // The trailing null ends the array; the reserve of size + 1 keeps the earlier pointers from
    // being moved by a reallocation.
    pointers_.push_back(nullptr);
}

std::vector<std::pair<std::string, std::string>> currentEnvironment() {
    std::vector<std::pair<std::string, std::string>> entries;
    // environ can be null when the environment has been cleared.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr)
            continue;
        // The split is at the first "=", so "A=b=c" gives key "A" and value "b=c".
        entries.emplace_back(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                             std::string(equals + 1));
    }
    return entries;
}

} // namespace quorlin
