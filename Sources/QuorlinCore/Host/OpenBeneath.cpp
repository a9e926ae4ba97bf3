// Opening a path beneath a folder, never leaving it, following symbolic links that stay inside.

#include "QuorlinCore/Host/FileService.hpp"
#include "QuorlinCore/Host/PathComponents.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

namespace quorlin::FileService {
namespace {

using detail::components;
using detail::maxFollowedLinks;

UniqueFd openAt(int folder, const char* name, int flags) {
    for (;;) {
        const int fd = ::openat(folder, name, flags | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return UniqueFd(fd);
    }
}

// Fails with `error` after closing `fd`, whose close must not disturb errno.
UniqueFd failWith(UniqueFd fd, int error) {
    fd.reset();
    errno = error;
    return {};
}

// The first symbolic link a walk met: where it sits among the path's components, and its target.
struct MetLink {
    std::size_t index = 0;
    std::string target;
};

// The target of the link `name` in `folder`; none when it is no link or cannot be read.
std::optional<std::string> linkTargetAt(int folder, const char* name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// A walk one component at a time from `root`, each opened on its own and never through a link:
// ".." goes back to the folder held before, never above `root` (EXDEV). At a link it stops with
// ELOOP and, when `met` is given, reports the link and its target.
UniqueFd walkBeneath(int root, std::string_view relative, int flags, MetLink* met = nullptr) {
    if (relative.starts_with('/')) {
        errno = EXDEV;
        return {};
    }
    const auto parts = components(relative);
    // The last component that names something, "." and ".." aside, is opened with `flags`.
    std::vector<UniqueFd> held;
    const auto at = [&] { return held.empty() ? root : held.back().get(); };
    const auto linkMet = [&](std::size_t index, int folder, const char* name) {
        if (met != nullptr) {
            if (auto target = linkTargetAt(folder, name))
                *met = {index, std::move(*target)};
        }
        errno = ELOOP;
        return UniqueFd();
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& name = parts[i];
        if (name == ".")
            continue;
        if (name == "..") {
            if (held.empty()) {
                errno = EXDEV;
                return {};
            }
            held.pop_back();
            continue;
        }
        // O_PATH needs only search permission, as the kernel's own walk does; with O_NOFOLLOW a
        // link opens as itself, which the type test below catches.
        UniqueFd next = openAt(at(), name.c_str(), O_PATH | O_NOFOLLOW);
        if (!next.valid())
            return {};
        struct stat info {};
        if (::fstat(next.get(), &info) != 0)
            return failWith(std::move(next), errno);
        if (S_ISLNK(info.st_mode)) {
            next.reset();
            return linkMet(i, at(), name.c_str());
        }
        const bool last = std::all_of(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end(),
                                      [](const std::string& p) { return p == "."; });
        if (last)
            break;
        if (!S_ISDIR(info.st_mode))
            return failWith(std::move(next), ENOTDIR);
        held.push_back(std::move(next));
    }
    // What is left names the target: the folder reached, or its last component.
    std::size_t lastIndex = parts.size();
    while (lastIndex > 0 && parts[lastIndex - 1] == ".")
        --lastIndex;
    if (lastIndex == 0 || parts[lastIndex - 1] == "..")
        return openAt(at(), ".", flags);
    const auto& name = parts[lastIndex - 1];
    // O_NOFOLLOW: the component was no link a moment ago; one swapped in since fails here.
    UniqueFd opened = openAt(at(), name.c_str(), flags | O_NOFOLLOW);
    if (!opened.valid()) {
        const int error = errno;
        struct stat info {};
        if ((error == ELOOP || error == ENOTDIR) &&
            ::fstatat(at(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            return linkMet(lastIndex - 1, at(), name.c_str());
        errno = error;
        return {};
    }
    if ((flags & O_PATH) != 0) {
        struct stat info {};
        if (::fstat(opened.get(), &info) != 0)
            return failWith(std::move(opened), errno);
        if (S_ISLNK(info.st_mode)) {
            opened.reset();
            return linkMet(lastIndex - 1, at(), name.c_str());
        }
    }
    return opened;
}

// `parts` with the component at `index` replaced by the link target's components; none when an
// absolute target lies outside `rootNames` (the names the root folder goes by). An absolute
// target inside is taken relative to the root.
std::optional<std::string> substituted(const std::vector<std::string>& parts, const MetLink& link,
                                       const std::vector<std::string>& rootNames) {
    std::string target = link.target;
    if (target.starts_with('/')) {
        std::optional<std::string> inside;
        for (const auto& name : rootNames) {
            const std::string prefix = name.ends_with('/') ? name : name + "/";
            if (target == name || target + "/" == prefix)
                inside.emplace(".");
            else if (target.starts_with(prefix))
                inside = target.substr(prefix.size());
            if (inside)
                break;
        }
        if (!inside)
            return std::nullopt;
        target = *inside;
    }
    std::string path;
    const auto append = [&](std::string_view part) {
        if (!path.empty())
            path += '/';
        path += part;
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i == link.index) {
            for (const auto& part : components(target))
                append(part);
            if (components(target).empty())
                append(".");
        } else {
            append(parts[i]);
        }
    }
    return path.empty() ? std::string(".") : path;
}

} // namespace

UniqueFd openBeneath(int root, const std::vector<std::string>& rootNames, const std::string& relative,
                     int flags, bool kernelResolution) {
    std::string path = relative;
    for (int rewrites = 0;; ++rewrites) {
        // As many links as the kernel follows in one walk, counting each retry as one.
        if (rewrites > maxFollowedLinks) {
            errno = ELOOP;
            return {};
        }
        if (kernelResolution) {
            open_how how{};
            how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
            // Relative links are followed by the kernel, which refuses any step out of `root`
            // and any absolute link (EXDEV) at the moment of the open.
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
            long fd = -1;
            do {
                fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0)
                return UniqueFd(static_cast<int>(fd));
            if (errno == ENOSYS)
                kernelResolution = false;
            else if (errno != EXDEV)
                return {};
        }
        // An absolute link (or a climb out): find the first link on the way and put its target
        // in its place, an absolute one rewritten relative to the root when it lies inside.
        MetLink met;
        met.index = std::string::npos;
        UniqueFd walked = walkBeneath(root, path, kernelResolution ? O_PATH : flags, &met);
        if (walked.valid()) {
            // Resolved without a link this time (it changed meanwhile): open as asked.
            if (!kernelResolution)
                return walked;
            continue;
        }
        if (errno != ELOOP || met.index == std::string::npos) {
            if (kernelResolution && errno == ELOOP)
                errno = EXDEV;
            return {};
        }
        auto next = substituted(components(path), met, rootNames);
        if (!next) {
            errno = EXDEV;
            return {};
        }
        path = std::move(*next);
    }
}

} // namespace quorlin::FileService
