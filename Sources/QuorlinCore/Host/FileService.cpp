#include "QuorlinCore/Host/FileService.hpp"

#include "QuorlinCore/Coding/Utf8.hpp"
#include "QuorlinCore/Host/PathComponents.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace quorlin::FileService {
namespace fs = std::filesystem;

namespace {

using detail::components;
using detail::maxFollowedLinks;

std::optional<std::string> linkTarget(const std::string& link) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// `absolute` with every symbolic link in its existing part replaced by its target and "." and
// ".." removed; the parts that do not exist are kept as written. Unlike a lexical clean-up
// followed by resolving the existing prefix, a ".." after a missing part cannot bring a link
// back into the path unresolved. None when links loop.
std::optional<std::string> resolvedPath(std::string_view absolute) {
    std::deque<std::string> pending;
    for (auto& part : components(absolute))
        pending.push_back(std::move(part));
    std::string current;
    std::vector<std::size_t> parentLengths;
    int followed = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            if (!parentLengths.empty()) {
                current.resize(parentLengths.back());
                parentLengths.pop_back();
            }
            continue;
        }
        parentLengths.push_back(current.size());
        current += '/';
        current += name;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            continue;
        // A link that vanishes before it is read stays as written; opening it later decides.
        const auto target = linkTarget(current);
        if (!target)
            continue;
        if (++followed > maxFollowedLinks)
            return std::nullopt;
        current.resize(parentLengths.back());
        parentLengths.pop_back();
        if (target->front() == '/') {
            current.clear();
            parentLengths.clear();
        }
        auto targetParts = components(*target);
        pending.insert(pending.begin(), std::make_move_iterator(targetParts.begin()),
                       std::make_move_iterator(targetParts.end()));
    }
    return current.empty() ? std::string("/") : current;
}

// The resolved home folder and the resolved location of a request inside it.
struct Scoped {
    std::string home;
    std::string location;

    // The location relative to home, for opening beneath a descriptor of home.
    std::string relative() const {
        if (location == home)
            return ".";
        return location.substr(home == "/" ? 1 : home.size() + 1);
    }
};

std::optional<Scoped> scoped(std::string_view path, const fs::path& home) {
    // A NUL would cut the path short at every system call; no file name holds one.
    if (path.find('\0') != std::string_view::npos || !home.is_absolute())
        return std::nullopt;
    std::string candidate;
    if (path.empty() || path == "~")
        candidate = home.string();
    else if (path.front() == '/')
        candidate = path;
    else
        candidate = home.string() + "/" + std::string(path);
    auto resolvedHome = resolvedPath(home.string());
    auto resolved = resolvedPath(candidate);
    if (!resolvedHome || !resolved)
        return std::nullopt;
    // The "/" keeps a sibling such as "/home/ann2" out of "/home/ann".
    const std::string homeText = resolvedHome->back() == '/' ? *resolvedHome : *resolvedHome + "/";
    if (*resolved != *resolvedHome && !resolved->starts_with(homeText))
        return std::nullopt;
    return Scoped{std::move(*resolvedHome), std::move(*resolved)};
}

// Refusals of openBeneath, as opposed to a location that is missing or of another kind.
bool isConfinementRefusal(int error) {
    return error == ELOOP || error == EXDEV;
}

UniqueFd openHome(const Scoped& scope) {
    return UniqueFd(::open(scope.home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names under which an absolute link target counts as the home folder: its resolved path,
// and the path the system gives for it.
std::vector<std::string> homeNames(const Scoped& scope, const fs::path& home) {
    std::vector<std::string> names{scope.home};
    if (home.string() != scope.home)
        names.push_back(home.string());
    return names;
}

std::string nfc(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return name;
    std::string composed;
    icu::StringByteSink<std::string> sink(&composed, static_cast<int32_t>(name.size()));
    normalizer->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink,
                              nullptr, status);
    return U_SUCCESS(status) ? composed : name;
}

struct Named {
    std::string sortKey;
    std::string name;
};

// The visible names of an open folder (no leading ".", valid UTF-8: a name that cannot travel
// as JSON text could not be asked for again), sorted; none when reading fails.
std::optional<std::vector<std::string>> visibleNames(DIR* folder) {
    std::vector<Named> named;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0)
                return std::nullopt;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.starts_with('.') || !utf8::isValid(name))
            continue;
        named.push_back({nfc(std::string(name)), std::string(name)});
    }
    // Byte order of UTF-8 is code point order; the raw name breaks ties between names that
    // compose alike, so the order never depends on the order of the folder.
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
        return a.sortKey != b.sortKey ? a.sortKey < b.sortKey : a.name < b.name;
    });
    std::vector<std::string> names;
    names.reserve(named.size());
    for (auto& entry : named)
        names.push_back(std::move(entry.name));
    return names;
}

// An entry as what it is: a symbolic link as what it leads to when that lies in the home folder
// and exists, else as the link itself (so a link out of the home folder is never a folder).
FileEntry entryAt(int folder, std::string name, const std::function<UniqueFd(const std::string&)>& openLink) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return {std::move(name), false, 0};
    if (S_ISLNK(info.st_mode)) {
        struct stat resolved {};
        if (const UniqueFd target = openLink(name); target.valid() && ::fstat(target.get(), &resolved) == 0)
            info = resolved;
    }
    const bool isDirectory = S_ISDIR(info.st_mode);
    // A folder's st_size is the file system's bookkeeping, not a size anyone asked for.
    return {std::move(name), isDirectory, isDirectory ? 0 : static_cast<std::int64_t>(info.st_size)};
}

struct DirCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

} // namespace

fs::path currentHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
            return found->pw_dir;
        return {};
    }
}

std::optional<fs::path> homeScopedURL(std::string_view path, const fs::path& home) {
    auto scope = scoped(path, home);
    if (!scope)
        return std::nullopt;
    return fs::path(std::move(scope->location));
}

std::optional<FileList> list(std::string_view path) {
    const auto homePath = currentHome();
    const auto scope = scoped(path, homePath);
    if (!scope)
        return std::nullopt;
    FileList empty{scope->location, {}};
    const std::string relative = scope->relative();
    const auto names = homeNames(*scope, homePath);
    UniqueFd home = openHome(*scope);
    // O_PATH asks what is there without needing read permission, so a missing location or a
    // file lists as empty while a folder that cannot be read fails below.
    UniqueFd location = home.valid() ? openBeneath(home.get(), names, relative, O_PATH) : UniqueFd();
    if (!location.valid())
        return isConfinementRefusal(errno) ? std::nullopt : std::optional(std::move(empty));
    struct stat info {};
    if (::fstat(location.get(), &info) != 0 || !S_ISDIR(info.st_mode))
        return empty;
    UniqueFd opened = openBeneath(home.get(), names, relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!opened.valid())
        return std::nullopt;
    std::unique_ptr<DIR, DirCloser> folder(::fdopendir(opened.get()));
    if (!folder)
        return std::nullopt;
    opened.release();
    auto entries = visibleNames(folder.get());
    if (!entries)
        return std::nullopt;
    // A link is followed beneath the home folder as any request would be.
    const auto openLink = [&](const std::string& name) {
        return openBeneath(home.get(), names, relative == "." ? name : relative + "/" + name, O_PATH);
    };
    FileList result{scope->location, {}};
    const std::size_t count = std::min(entries->size(), maxListedEntries);
    result.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        result.entries.push_back(entryAt(::dirfd(folder.get()), std::move((*entries)[i]), openLink));
    return result;
}

std::optional<FileFrame> read(std::string_view path) {
    const auto homePath = currentHome();
    const auto scope = scoped(path, homePath);
    if (!scope)
        return std::nullopt;
    UniqueFd home = openHome(*scope);
    if (!home.valid())
        return std::nullopt;
    // Without O_NONBLOCK a FIFO or a device would hold the open; the type test follows the open,
    // so what is tested is what is read.
    UniqueFd file = openBeneath(home.get(), homeNames(*scope, homePath), scope->relative(),
                                O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.valid())
        return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // One byte past the limit tells a file of exactly the limit from a longer one.
    Bytes data(maxReadBytes + 1);
    std::size_t filled = 0;
    while (filled < data.size()) {
        const ssize_t count = ::read(file.get(), data.data() + filled, data.size() - filled);
        if (count > 0) {
            filled += static_cast<std::size_t>(count);
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (filled == 0)
        return std::nullopt;
    const bool truncated = filled > maxReadBytes;
    data.resize(std::min(filled, maxReadBytes));
    return FileFrame{scope->location, truncated, std::move(data)};
}

} // namespace quorlin::FileService
