#include "QuorlinCore/Models/HostSettingsStore.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quorlin {
namespace {

namespace fs = std::filesystem;

// Far above any hand-written settings; a larger file is not read into memory.
constexpr off_t maxFileSize = 16 * 1024 * 1024;
constexpr mode_t fileMode = 0600;
constexpr mode_t folderMode = 0700;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, reporting the error that a deferred write may only show here.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// The whole file, when it is a regular file of reasonable size that can be read.
std::optional<std::string> readRegularFile(const fs::path& path) {
    // Non-blocking, so that a FIFO put in the file's place cannot stall the host at start.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxFileSize) {
        return std::nullopt;
    }
    std::string text;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > static_cast<std::size_t>(maxFileSize)) {
            return std::nullopt;
        }
    }
}

std::optional<HostSettings> decode(const std::string& text) {
    try {
        return HostSettings::fromJson(json::parse(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path folderOf(const fs::path& file) {
    const fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Makes the folder and every missing one above it, each readable by the owner only. Folders that
// exist are left as they are.
void createFolders(const fs::path& folder) {
    std::error_code ignored;
    if (folder.empty() || fs::is_directory(folder, ignored)) {
        return;
    }
    const fs::path parent = folder.parent_path();
    if (parent != folder) {
        createFolders(parent);
    }
    if (::mkdir(folder.c_str(), folderMode) != 0) {
        const int error = errno;
        if (error == EEXIST && fs::is_directory(folder, ignored)) {
            return;
        }
        fail(error, "cannot create the folder " + folder.string());
    }
    // mkdir applies the umask, which may even take the owner's own bits away.
    ::chmod(folder.c_str(), folderMode);
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            fail(errno, "cannot write " + path.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Replaces `target` with `bytes` in one rename. The temporary file is created in the target's
// folder (so the rename cannot cross file systems) with O_EXCL and mode 0600, so its content is
// never readable by anyone but the owner, not even before it is complete.
void replaceAtomically(const fs::path& target, std::string_view bytes) {
    const fs::path folder = folderOf(target);
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string pattern = (folder / name).string();
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        fail(errno, "cannot create a temporary file in " + folder.string());
    }
    const fs::path temporary = pattern;
    struct Unlink {
        const fs::path& path;
        bool armed = true;
        ~Unlink() {
            if (armed) {
                ::unlink(path.c_str());
            }
        }
    } cleanup{temporary};

    // mkostemp creates the file 0600 less the umask; make it exactly 0600 before any byte goes in.
    if (::fchmod(fd.get(), fileMode) != 0) {
        fail(errno, "cannot restrict " + temporary.string());
    }
    writeAll(fd.get(), bytes, temporary);
    if (::fsync(fd.get()) != 0) {
        fail(errno, "cannot flush " + temporary.string());
    }
    if (fd.close() != 0) {
        fail(errno, "cannot close " + temporary.string());
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        fail(errno, "cannot replace " + target.string());
    }
    cleanup.armed = false;
    // Make the rename itself durable; a failure here loses nothing that is not already on disk.
    const Fd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() >= 0) {
        ::fsync(folderFd.get());
    }
}

// Before the settings file is replaced: when what is there now does not read as settings, it was
// written by hand and loaded as the defaults, so keep it as "<name>.invalid".
void keepInvalidAside(const fs::path& file) {
    struct stat info {};
    // Only a regular file is at risk: a symlink is replaced but its target stays, and a folder or
    // anything else makes the rename fail.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    const auto text = readRegularFile(file);
    if (text && decode(*text)) {
        return;
    }
    const fs::path kept = file.string() + ".invalid";
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) {
        fail(errno, "cannot replace " + kept.string());
    }
    // A second name for the same file keeps it exactly as the user left it, even when it cannot be
    // read; where links are not possible, a copy does.
    if (::link(file.c_str(), kept.c_str()) == 0) {
        return;
    }
    const int linkError = errno;
    if (!text) {
        fail(linkError, "cannot keep the unreadable settings file " + file.string() + " before replacing it");
    }
    replaceAtomically(kept, *text);
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

} // namespace

fs::path HostSettingsStore::applicationSupportURL() {
    fs::path config;
    // The XDG rules ignore a relative value.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (const std::string home = homeFolder(); !home.empty()) {
        config = fs::path(home) / ".config";
    } else {
        return {};
    }
    return config / "Quorlin" / "hosts.json";
}

HostSettings HostSettingsStore::load() const {
    if (settingsURL_.empty()) {
        return HostSettings::defaultValue();
    }
    const auto text = readRegularFile(settingsURL_);
    if (!text) {
        return HostSettings::defaultValue();
    }
    return decode(*text).value_or(HostSettings::defaultValue());
}

void HostSettingsStore::save(const HostSettings& settings) const {
    if (settingsURL_.empty()) {
        fail(ENOENT, "there is no location for the host settings (no home folder)");
    }
    createFolders(settingsURL_.parent_path());
    const std::string text = json::dump(settings.toJson());
    keepInvalidAside(settingsURL_);
    replaceAtomically(settingsURL_, text);
    // The file was made 0600 already; setting it by path as well keeps that promise even for a
    // file system that did not take the mode of the temporary file.
    if (::chmod(settingsURL_.c_str(), fileMode) != 0) {
        fail(errno, "cannot set the permissions of " + settingsURL_.string());
    }
}

} // namespace quorlin
