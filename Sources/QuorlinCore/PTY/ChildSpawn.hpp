#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace quorlin {

// posix_spawn file actions that are destroyed with their owner. Each `add...` returns the
// error number of the underlying call (0 on success).
class SpawnFileActions {
public:
    SpawnFileActions();
    ~SpawnFileActions();
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // The result of the initialisation; the other members may only be used when it is 0.
    int status() const { return status_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

    int addOpen(int fd, const std::string& path, int flags, mode_t mode);
    int addDup2(int from, int to);
    int addClose(int fd);
    // Closes every descriptor from `lowest` up in the child, so it inherits nothing else.
    int addCloseFrom(int lowest);
    int addChdir(const std::string& path);

private:
    posix_spawn_file_actions_t actions_{};
    int status_;
};

// posix_spawn attributes that are destroyed with their owner.
class SpawnAttributes {
public:
    SpawnAttributes();
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int status() const { return status_; }
    const posix_spawnattr_t* get() const { return &attributes_; }

    // An empty signal mask and the default action for the job-control, termination and pipe
    // signals, whatever the host does with them, plus `extraFlags` (for example
    // POSIX_SPAWN_SETSID). Returns the error number of the first failing call.
    int configureForChild(short extraFlags);

private:
    posix_spawnattr_t attributes_{};
    int status_;
};

// A null-terminated array of C strings over `strings`, which must outlive it (argv, envp).
class CStringArray {
public:
    explicit CStringArray(const std::vector<std::string>& strings);
    char* const* data() const { return pointers_.data(); }

private:
    std::vector<char*> pointers_;
};

// The host's environment as key and value pairs, in the order the process holds them;
// entries without "=" are skipped.
std::vector<std::pair<std::string, std::string>> currentEnvironment();

} // namespace quorlin
